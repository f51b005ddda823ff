// Naming the speakers of finished minutes after the participants whose own
// tracks had speech when each speaker talked.
#include "zelt/recordings/minutes_api.hpp"
#include "zelt/recordings/speakers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The first implementation, which compared every utterance with every
// segment and every speaker with every utterance: the reference that the
// faster one must agree with exactly. It reads the speech description as
// the program does.
namespace reference {

struct Assignment {
  std::string label;
  size_t participant = 0;
};

// The index of the largest value; among equal values the later one.
size_t best_of(const std::vector<double>& values) {
  size_t best = 0;
  for (size_t j = 1; j < values.size(); ++j) {
    if (values[j] >= values[best]) best = j;
  }
  return best;
}

double sum(const std::vector<double>& values) {
  double total = 0;
  for (double v : values) total += v;
  return total;
}

const Assignment* first_with_label(const std::vector<Assignment>& assignments, const std::string& label) {
  for (const auto& a : assignments) {
    if (a.label == label) return &a;
  }
  return nullptr;
}

unsigned quadratic_assign(json& document, const json& speech) {
  const auto people = zelt::recordings::speech_participants(speech);
  if (people.empty() || !document.is_object()) return 0;
  json empty = json::array();
  json& speakers = document.contains("speakers") && document["speakers"].is_array() ? document["speakers"] : empty;
  json empty_protocol = json::array();
  json& protocol = document.contains("protocol") && document["protocol"].is_array() ? document["protocol"] : empty_protocol;

  // Names given by a person are never overwritten, and a document named
  // before is left alone.
  for (const auto& s : speakers) {
    if (zelt::recordings::text_member(s, "nameSource") == "USER") return 0;
  }

  // How long each utterance overlaps each participant's own speech.
  std::vector<std::vector<double>> overlap(protocol.size(), std::vector<double>(people.size(), 0.0));
  for (size_t k = 0; k < protocol.size(); ++k) {
    const double start = zelt::recordings::number_member(protocol[k], "start");
    const double end = zelt::recordings::number_member(protocol[k], "end");
    for (size_t j = 0; j < people.size(); ++j) {
      for (const auto& [a, b] : people[j].segments) overlap[k][j] += std::max(0.0, std::min(b, end) - std::max(a, start));
    }
  }

  // A speaker is the participant who holds more than half of its overlap.
  std::vector<Assignment> assignments;
  for (const auto& s : speakers) {
    const std::string label = zelt::recordings::text_member(s, "speaker").value_or("");
    std::vector<double> totals(people.size(), 0.0);
    for (size_t k = 0; k < protocol.size(); ++k) {
      if (zelt::recordings::text_member(protocol[k], "speaker") != label) continue;
      for (size_t j = 0; j < people.size(); ++j) totals[j] += overlap[k][j];
    }
    const double total = sum(totals);
    const size_t best = best_of(totals);
    if (total > 0 && totals[best] > 0.5 * total) assignments.push_back({label, best});
  }

  unsigned changes = 0;
  for (auto& s : speakers) {
    const auto label = zelt::recordings::text_member(s, "speaker");
    if (!label) continue;
    const auto* a = first_with_label(assignments, *label);
    if (!a) continue;
    const auto& name = people[a->participant].name;
    if (zelt::recordings::text_member(s, "name") != name) ++changes;
    s["name"] = name;
    s["nameSource"] = "USER";
  }

  // An utterance that clearly belongs to another participant goes to the
  // speaker named after that participant, when there is one.
  for (size_t k = 0; k < protocol.size(); ++k) {
    const double total = sum(overlap[k]);
    const size_t best = best_of(overlap[k]);
    if (!(total > 0 && overlap[k][best] > 0.8 * total)) continue;
    const auto label = zelt::recordings::text_member(protocol[k], "speaker");
    const auto* own = label ? first_with_label(assignments, *label) : nullptr;
    if (own && own->participant == best) continue;
    const auto target = std::find_if(assignments.begin(), assignments.end(),
                                     [&](const Assignment& a) { return a.participant == best; });
    if (target == assignments.end()) continue;
    protocol[k]["speaker"] = target->label;
    ++changes;
  }
  return changes;
}

}  // namespace reference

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

// Awkward documents where the order of additions, ties and shared labels
// matter: the matching gives exactly the changes and the document of the
// reference.
TEST(AssignSpeakers, AgreesWithTheReferenceOnAwkwardOverlaps) {
  std::vector<std::pair<json, json>> cases;  // speech, document
  auto add = [&](const char* speech, const char* document) { cases.emplace_back(json::parse(speech), json::parse(document)); };
  // Segments that overlap each other, are unsorted, inverted, empty or touch
  // the utterance only at a point.
  add(R"([{"name":"Анна","speech":[[5,9],[0,6],[9,9],[7,3],[10,12]]},{"name":"Борис","speech":[[6,10],[0,0.1]]}])",
      R"({"protocol":[{"speaker":"A","start":0,"end":10},{"speaker":"B","start":10,"end":12},{"speaker":"A","start":12,"end":20}],
         "speakers":[{"speaker":"A","name":"x"},{"speaker":"B","name":"y"}]})");
  // Fractions whose sums round differently in another order; a tie at half.
  add(R"([{"name":"Анна","speech":[[0,0.1],[0.1,0.3],[0.3,0.6]]},{"name":"Борис","speech":[[0.6,1.2]]}])",
      R"({"protocol":[{"speaker":"A","start":0,"end":1.2},{"speaker":"A","start":0.05,"end":0.35}],"speakers":[{"speaker":"A"}]})");
  // Two speakers sharing a label, a speaker without a label, the empty label,
  // an utterance without a speaker, entries that are not objects.
  add(R"([{"name":"Анна","speech":[[0,4]]},{"name":"Борис","speech":[[4,10]]},{"name":"Вера","speech":[[0,10]]}])",
      R"({"protocol":[{"speaker":"A","start":0,"end":4},{"start":4,"end":10},{"speaker":"","start":4,"end":9},5,null,
                      {"speaker":7,"start":0,"end":3}],
         "speakers":[{"speaker":"A"},{"speaker":"A","name":"Анна"},{"name":"без метки"},{"speaker":""},3]})");
  // The same participant twice, and equal overlaps where the later one wins.
  add(R"([{"name":"Анна","speech":[[0,5]]},{"name":"Анна","speech":[[0,5]]},{"name":"Борис","speech":[[5,10]]}])",
      R"({"protocol":[{"speaker":"A","start":0,"end":5},{"speaker":"B","start":5,"end":10},{"speaker":"B","start":0,"end":5}],
         "speakers":[{"speaker":"A"},{"speaker":"B"}]})");
  // Huge and tiny numbers, and times given as integers.
  add(R"([{"name":"Анна","speech":[[-1e308,1e308],[1e-300,2e-300]]},{"name":"Борис","speech":[[0,18446744073709551615]]}])",
      R"({"protocol":[{"speaker":"A","start":-1e308,"end":1e308},{"speaker":"B","start":1,"end":2}],
         "speakers":[{"speaker":"A"},{"speaker":"B"}]})");

  // Random documents with heavily overlapping utterances and segments on a
  // coarse grid of tenths, so that ties and shared edges are common.
  std::mt19937 random(20240611);
  auto tenth = [&](int most) { return static_cast<int>(random() % static_cast<unsigned>(most)) / 10.0; };
  for (int round = 0; round < 300; ++round) {
    json speech = json::array();
    const int people = 1 + static_cast<int>(random() % 4);
    for (int j = 0; j < people; ++j) {
      json segments = json::array();
      for (int i = static_cast<int>(random() % 6); i > 0; --i) segments.push_back({tenth(100), tenth(100)});
      speech.push_back({{"name", "P" + std::to_string(random() % 3)}, {"speech", segments}});
    }
    json protocol = json::array();
    json speakers = json::array();
    const int labels = 1 + static_cast<int>(random() % 4);
    for (int k = static_cast<int>(random() % 12); k > 0; --k) {
      protocol.push_back({{"speaker", "S" + std::to_string(random() % labels)}, {"start", tenth(100)}, {"end", tenth(100)}});
    }
    for (int l = 0; l < labels; ++l) speakers.push_back({{"speaker", "S" + std::to_string(l)}, {"name", "P" + std::to_string(random() % 3)}});
    cases.emplace_back(speech, json{{"protocol", protocol}, {"speakers", speakers}});
  }

  for (const auto& [speech, document] : cases) {
    json expected = document;
    json got = document;
    const unsigned expected_changes = reference::quadratic_assign(expected, speech);
    EXPECT_EQ(zelt::recordings::assign_speakers(got, speech), expected_changes) << document << speech;
    EXPECT_EQ(got, expected) << document << speech;
  }
}

}  // namespace
