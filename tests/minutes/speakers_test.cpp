// Speaker naming against the minutes double: polling until the minutes are
// done, the outcomes stored in the metadata, and the start-up resumption.
#include "minutes/recording_world.hpp"
#include "zelt/recordings/speakers.hpp"

#include <gtest/gtest.h>

namespace zelt::testing {
namespace {

using nlohmann::json;

// The tests store a sent recording, give the double a document under the matching "L-" id, run the
// naming and read the outcome from the metadata.
class Naming : public RecordingWorld {
 protected:
  // A sent recording whose participants spoke 0-8 s (Анна) and 8-10 s (Борис).
  std::filesystem::path sent(const std::string& id, int64_t sent_at) {
    auto meta = ended_meta();
    // Of an utterance from 0 to 10 s Анна holds 8 s, more than half of the overlap, so its speaker
    // takes her name.
    meta["speech"] = json::parse(R"([{"name":"Анна","participantId":"anna","speech":[[0,8]]},)"
                                 R"({"name":"Борис","participantId":"boris","speech":[[8,10]]}])");
    // The id is the last part of the paths the double is asked for, and sentAt decides whether the
    // minutes are still waited for.
    meta["lorvane"] = {{"id", "L-" + id}, {"sentAt", sent_at}};
    return recording(id, meta);
  }

  // With the source "USER" the same document counts as named by a person, so the naming leaves it
  // alone.
  static json done(const char* source = "AUTO") {
    return {{"status", "DONE"},
            {"protocol", {{{"speaker", "A"}, {"start", 0}, {"end", 10}}}},
            {"speakers", {{{"speaker", "A"}, {"name", "Спикер 1"}, {"nameSource", source}}}}};
  }

  // Gives null while no outcome is stored. The metadata must hold a "lorvane" object, since
  // value() throws on anything else.
  json outcome(const std::filesystem::path& folder) { return recordings::read_meta(folder)["lorvane"].value("speakers", json()); }
};

TEST_F(Naming, FinishedMinutesGetTheParticipantsNamesWrittenBack) {
  const auto folder = sent("call-1", recordings::wall_ms());
  // Not ready at first: the task polls again.
  m_minutes.script("GET", "/lrvn/api/v1/lorvane/L-call-1", {{200, R"({"status":"IN_PROGRESS"})"}, {502, ""}, {200, "not json"}});
  // The scripted answers are used up first; after them the double serves this document.
  m_minutes.set_minutes("L-call-1", done());
  block_on(recordings::name_speakers(m_app, "call-1"));
  EXPECT_EQ(outcome(folder), "исправлено 1");
  // Three polls without a result and the one that got the finished minutes. A 502 or a body that
  // is not JSON does not end the waiting.
  EXPECT_EQ(m_minutes.calls("GET", "/lrvn/api/v1/lorvane/L-call-1").size(), 4u);
  const auto puts = m_minutes.calls("PUT", "/api/service-lorvane/api/v4/lorvane/L-call-1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].content_type, "application/json");
  // The whole document goes back, not just the names, so the protocol must still be in it.
  const auto body = json::parse(puts[0].body);
  EXPECT_EQ(body["speakers"][0]["name"], "Анна");
  EXPECT_EQ(body["speakers"][0]["nameSource"], "USER");
  EXPECT_EQ(body["protocol"][0]["speaker"], "A");
}

// Two kinds of ending without a renaming: finished minutes that a person has named, and a status
// that means no minutes will come. The second kind ends the polling too.
TEST_F(Naming, OutcomesWithoutAnyRenaming) {
  struct Case {
    json document;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {done("USER"), "менять нечего"},
      {{{"status", "FILE_MISSING"}}, "протокол не распознан"},
      {{{"status", "ERROR"}}, "протокол не распознан"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id per case keeps the documents and the stored outcomes apart.
    const std::string id = "call-" + std::to_string(++n);
    const auto folder = sent(id, recordings::wall_ms());
    m_minutes.set_minutes("L-" + id, c.document);
    block_on(recordings::name_speakers(m_app, id));
    EXPECT_EQ(outcome(folder), c.outcome) << c.document;
  }
  EXPECT_TRUE(m_minutes.calls("PUT", "/").empty());
}

// Minutes nested a million levels deep are no JSON to the client: it polls
// again. A large document (5,000 speakers, each with an utterance while
// Анна spoke) is named in one go.
TEST_F(Naming, DeepOrLargeMinutesAreHandledWithoutACrash) {
  const auto folder = sent("call-1", recordings::wall_ms());
  const std::string deep = R"({"status":"DONE","protocol":)" + std::string(1'000'000, '[') +
                           std::string(1'000'000, ']') + R"(,"speakers":[]})";
  json large = {{"status", "DONE"}, {"protocol", json::array()}, {"speakers", json::array()}};
  constexpr int kSpeakers = 5'000;
  for (int k = 0; k < kSpeakers; ++k) {
    const std::string label = "S" + std::to_string(k);
    // The starts run from 0 to 7.992 and repeat every 1000 speakers, so the utterances stay within
    // the 0 to 8 s of Анна. Every speaker is then renamed and no utterance changes its label,
    // which makes the count exactly kSpeakers.
    const double start = (k % 1000) * 0.008;
    large["protocol"].push_back({{"speaker", label}, {"start", start}, {"end", start + 0.008}});
    large["speakers"].push_back({{"speaker", label}, {"name", "Спикер"}, {"nameSource", "AUTO"}});
  }
  m_minutes.script("GET", "/lrvn/api/v1/lorvane/L-call-1", {{200, deep}});
  m_minutes.set_minutes("L-call-1", large);
  block_on(recordings::name_speakers(m_app, "call-1"));
  EXPECT_EQ(outcome(folder), "исправлено " + std::to_string(kSpeakers));
  // One poll for the deep answer and one for the large document.
  EXPECT_EQ(m_minutes.calls("GET", "/lrvn/api/v1/lorvane/L-call-1").size(), 2u);
  const auto puts = m_minutes.calls("PUT", "/lorvane/L-call-1");
  ASSERT_EQ(puts.size(), 1u);
  const auto body = json::parse(puts[0].body);
  EXPECT_EQ(body["speakers"][kSpeakers - 1]["name"], "Анна");
}

TEST_F(Naming, MinutesSentMoreThanADayAgoAreNotWaitedForAndNothingIsAsked) {
  // A day in milliseconds plus one second, so the test does not hang on the exact limit.
  const auto folder = sent("call-1", recordings::wall_ms() - 86'400'000 - 1000);
  block_on(recordings::name_speakers(m_app, "call-1"));
  EXPECT_EQ(outcome(folder), "протокол не дождались");
  EXPECT_TRUE(m_minutes.calls("GET", "/lrvn").empty());
}

TEST_F(Naming, AFailedRenamingIsLoggedAndLeavesTheMetadataForTheNextStart) {
  const auto folder = sent("call-1", recordings::wall_ms());
  m_minutes.set_minutes("L-call-1", done());
  m_minutes.script("PUT", "/lorvane/L-call-1", {{500, "упало"}});
  block_on(recordings::name_speakers(m_app, "call-1"));
  // The missing outcome is what makes the start-up pass take this recording up again. The single
  // PUT below shows that the task itself does not retry.
  EXPECT_TRUE(outcome(folder).is_null());
  EXPECT_EQ(m_minutes.calls("PUT", "/").size(), 1u);
  EXPECT_NE(m_home.error_log().find("имена говорящих call-1: HTTP 500: упало"), std::string::npos);

  // A recording never sent is an error, logged the same way.
  auto meta = ended_meta();
  // This metadata has no "lorvane" object, so the log is checked here and not outcome().
  recording("call-2", meta);
  block_on(recordings::name_speakers(m_app, "call-2"));
  EXPECT_NE(m_home.error_log().find("имена говорящих call-2: запись не отправлялась"), std::string::npos);
}

TEST_F(Naming, OneTaskPerRecordingAndStartUpResumesThoseWithoutAnOutcome) {
  const auto waiting = sent("call-1", recordings::wall_ms());
  // 90'000'000 ms are 25 hours, past the limit of a day.
  const auto old = sent("call-2", recordings::wall_ms() - 90'000'000);
  // sent() writes the metadata first; the second write replaces it with a copy that already has an
  // outcome, which the resumption must skip.
  auto finished_meta = recordings::read_meta(sent("call-3", recordings::wall_ms()));
  finished_meta["lorvane"]["speakers"] = "менять нечего";
  recording("call-3", finished_meta);

  recordings::resume_speakers(m_app);
  // The waiting one polls; a second task for it returns at once.
  ASSERT_TRUE(eventually([&] { return !m_minutes.calls("GET", "/lrvn/api/v1/lorvane/L-call-1").empty(); }));
  // The minutes for call-1 are set after this check, so the first task is still polling and the
  // second can finish in time only by giving way to it.
  EXPECT_EQ(spawn_future(recordings::name_speakers(m_app, "call-1")).wait_for(std::chrono::seconds(5)),
            std::future_status::ready);
  m_minutes.set_minutes("L-call-1", done());
  ASSERT_TRUE(eventually([&] { return outcome(waiting) == "исправлено 1"; }));
  ASSERT_TRUE(eventually([&] { return outcome(old) == "протокол не дождались"; }));
  // Checked after the other two outcomes are stored, when the resumed tasks have done their work.
  // The finished recording and the one past the limit cause no request.
  EXPECT_TRUE(m_minutes.calls("GET", "/lrvn/api/v1/lorvane/L-call-3").empty());
  EXPECT_TRUE(m_minutes.calls("GET", "/lrvn/api/v1/lorvane/L-call-2").empty());
}

TEST_F(Naming, TheStartUpPassOfTheRecordingsResumesTheNaming) {
  // An old recording gets its outcome without any answer from the double, so the test needs no
  // minutes to show that the general pass reaches the naming.
  const auto old = sent("call-1", recordings::wall_ms() - 90'000'000);
  recordings::resume(m_app);
  EXPECT_TRUE(eventually([&] { return outcome(old) == "протокол не дождались"; }));
  EXPECT_TRUE(m_minutes.calls("GET", "/lrvn").empty());
}

}  // namespace
}  // namespace zelt::testing
