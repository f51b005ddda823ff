// Naming the speakers of finished minutes after the participants whose own
// tracks had speech when each speaker talked.
#include "zelt/recordings/speakers.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

json speech_of(std::initializer_list<std::pair<json, json>> participants) {
  auto out = json::array();
  int n = 0;
  for (const auto& [name, segments] : participants) {
    out.push_back({{"name", name}, {"participantId", "p" + std::to_string(++n)}, {"speech", segments}});
  }
  return out;
}

json utterance(const char* speaker, double start, double end) {
  return {{"speaker", speaker}, {"start", start}, {"end", end}, {"text", "…"}};
}

json speaker(const char* label, const char* name = "Спикер", const char* source = "AUTO") {
  return {{"speaker", label}, {"name", name}, {"nameSource", source}, {"id", 7}};
}

TEST(AssignSpeakers, ASpeakerIsNamedAfterTheParticipantWithMoreThanHalfOfItsOverlap) {
  struct Case {
    const char* what;
    json first_segments;
    json second_segments;
    unsigned changes;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"8 s against 2 s", json::parse("[[0,8],[40,50]]"), json::parse("[[8,10]]"), 1, "Анна"},
      {"5 s against 5 s", json::parse("[[0,5]]"), json::parse("[[5,10]]"), 0, "Спикер"},
      {"no overlap at all", json::parse("[[20,30]]"), json::parse("[[30,40]]"), 0, "Спикер"},
  };
  for (const auto& c : cases) {
    json doc = {{"status", "DONE"}, {"protocol", {utterance("A", 0, 10)}}, {"speakers", {speaker("A")}}};
    const auto speech = speech_of({{"Анна", c.first_segments}, {"Борис", c.second_segments}});
    EXPECT_EQ(zelt::recordings::assign_speakers(doc, speech), c.changes) << c.what;
    EXPECT_EQ(doc["speakers"][0]["name"], c.name) << c.what;
    EXPECT_EQ(doc["speakers"][0]["nameSource"], c.changes ? "USER" : "AUTO") << c.what;
    EXPECT_EQ(doc["speakers"][0]["id"], 7) << c.what;  // other members untouched
  }
}

TEST(AssignSpeakers, AnUtteranceThatClearlyBelongsToAnotherParticipantIsRelabelled) {
  const auto speech = speech_of({{"Анна", json::parse("[[0,10]]")}, {"Борис", json::parse("[[10,20],[21,30]]")}});
  json doc = {{"protocol", {utterance("A", 0, 10), utterance("B", 10, 20), utterance("A", 20, 30)}},
              {"speakers", {speaker("A"), speaker("B")}}};
  EXPECT_EQ(zelt::recordings::assign_speakers(doc, speech), 3u);  // two names, one utterance
  EXPECT_EQ(doc["speakers"][0]["name"], "Анна");
  EXPECT_EQ(doc["speakers"][1]["name"], "Борис");
  EXPECT_EQ(doc["protocol"][2]["speaker"], "B");
  EXPECT_EQ(doc["protocol"][0]["speaker"], "A");

  // Without a speaker named after the second participant the utterance stays.
  json alone = {{"protocol", {utterance("A", 0, 10), utterance("A", 20, 30)}}, {"speakers", {speaker("A")}}};
  EXPECT_EQ(zelt::recordings::assign_speakers(alone, speech), 1u);
  EXPECT_EQ(alone["protocol"][1]["speaker"], "A");
}

TEST(AssignSpeakers, NothingChangesWhereAPersonNamedOrNothingDiffers) {
  const auto speech = speech_of({{"Анна", json::parse("[[0,10]]")}, {"Борис", json::parse("[[10,20]]")}});
  // A name given by a person: the document is left alone.
  json named = {{"protocol", {utterance("A", 0, 10), utterance("B", 10, 20)}},
                {"speakers", {speaker("A"), speaker("B", "Борис Петрович", "USER")}}};
  const json before = named;
  EXPECT_EQ(zelt::recordings::assign_speakers(named, speech), 0u);
  EXPECT_EQ(named, before);
  // Names that already match count no change.
  json same = {{"protocol", {utterance("A", 0, 10)}}, {"speakers", {speaker("A", "Анна")}}};
  EXPECT_EQ(zelt::recordings::assign_speakers(same, speech), 0u);
  // Entries without a text name or with broken segments take no part.
  const json broken = json::parse(R"([{"name":null,"speech":[[0,10]]},{"name":"Вера","speech":[[0]]},)"
                                  R"({"name":"Глеб","speech":"[[0,10]]"}])");
  json untouched = {{"protocol", {utterance("A", 0, 10)}}, {"speakers", {speaker("A")}}};
  EXPECT_EQ(zelt::recordings::assign_speakers(untouched, broken), 0u);
  EXPECT_EQ(untouched["speakers"][0]["name"], "Спикер");
  // Documents without the expected arrays.
  json odd = {{"protocol", 5}, {"speakers", "A"}};
  EXPECT_EQ(zelt::recordings::assign_speakers(odd, speech), 0u);
  json not_object = json::array();
  EXPECT_EQ(zelt::recordings::assign_speakers(not_object, speech), 0u);
}

}  // namespace
