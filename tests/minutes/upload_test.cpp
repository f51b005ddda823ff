// Sending a recording to the minutes service through the portal double:
// chunks, retries, the participants probe and the final call, and the
// refusals before anything is sent.
#include "minutes/recording_world.hpp"
#include "zelt/recordings/upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zelt::testing {
namespace {

using nlohmann::json;
using recordings::send;

class Upload : public RecordingWorld {
 protected:
  void SetUp() override {
    RecordingWorld::SetUp();
    recordings::forget_participants_answer();
    // The speaker naming that follows a send ends at its first look, so no
    // task outlives the test.
    m_minutes.set_default_minutes({{"status", "ERROR"}});
  }

  // A recording of one track of the given length.
  std::filesystem::path sendable(size_t samples) {
    const auto folder = recording("call-1700000000", ended_meta());
    std::vector<int16_t> track(samples);
    for (size_t i = 0; i < samples; ++i) track[i] = static_cast<int16_t>((i % 64) * 100 - 3200);
    add_track(folder, "anna", track);
    return folder;
  }

  // Waits for the speaker naming that a send without participants starts.
  bool naming_done() {
    return eventually([&] { return !recordings::read_meta(root() / "call-1700000000")["lorvane"].value("speakers", json()).is_null(); });
  }

  std::vector<MinutesDouble::Call> chunks() { return m_minutes.calls("POST", "/record?"); }

  size_t creates() {
    const auto calls = m_minutes.calls();
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const MinutesDouble::Call& c) {
      return c.method == "POST" && c.path == recordings::kMinutesPath;
    }));
  }
};

TEST_F(Upload, ARecordingIsSentInChunksOfSixtyFourSeconds) {
  const auto folder = sendable(2'500'000);
  block_on(send(m_app, "call-1700000000", {"  ", "short", "", 7}));
  const auto status = final_status();
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status, json({{"id", "call-1700000000"},
                          {"ok", "Запись отправлена в лорван — протокол появится в Rodara, когда обработается"},
                          {"done", true}}));

  ASSERT_EQ(creates(), 1u);
  const auto create = json::parse(m_minutes.calls("POST", "/api/service-lorvane/api/v4/lorvane")[0].body);
  EXPECT_EQ(create["title"], "Планёрка");  // a title of spaces falls back to the metadata's
  EXPECT_EQ(create["createdAt"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(create["summaryType"], "short");
  EXPECT_FALSE(create.contains("customSummaryTypeId"));
  EXPECT_FALSE(create.contains("meeting"));
  EXPECT_EQ(create["keepFilesDays"], 7);
  const std::string id = create["lorvaneId"];

  const auto sent = chunks();
  ASSERT_EQ(sent.size(), 3u);
  const std::string base = "/api/service-lorvane/api/v4/lorvane/" + id + "/record?sequence=";
  EXPECT_EQ(sent[0].path, base + "1&last=false&fileName=1&time=64000000&keepFilesDays=7");
  EXPECT_EQ(sent[1].path, base + "2&last=false&fileName=2&time=64000000&keepFilesDays=7");
  EXPECT_EQ(sent[2].path, base + "3&last=true&fileName=3&time=28250000&keepFilesDays=7");
  EXPECT_EQ(sent[0].body.size(), 44u + 2'048'000);
  EXPECT_EQ(sent[2].body.size(), 44u + 452'000 * 2);
  EXPECT_EQ(sent[0].content_type, nullptr);
  EXPECT_EQ(sent[2].body.substr(0, 4), "RIFF");
  // Without participants taken by the service there is no final call.
  EXPECT_EQ(m_minutes.calls("POST", id + "/record/final").size(), 0u);

  const auto meta = recordings::read_meta(folder);
  EXPECT_EQ(meta["lorvane"]["id"], id);
  EXPECT_TRUE(meta["lorvane"]["sentAt"].is_number_integer());
  ASSERT_EQ(meta["speech"].size(), 1u);
  EXPECT_EQ(meta["speech"][0]["participantId"], "anna");
  EXPECT_TRUE(meta.contains("tracks"));
  // Without participants taken by the service the speakers are named later.
  EXPECT_TRUE(eventually([&] { return m_minutes.calls("GET", "/lrvn/api/v1/lorvane/" + id).size() == 1; }));
  EXPECT_TRUE(eventually([&] {
    return recordings::read_meta(folder)["lorvane"].value("speakers", json()) == "протокол не распознан";
  }));
}

TEST_F(Upload, AChunkIsRetriedTwiceButNeverAfterTheSessionExpired) {
  sendable(1000);
  m_minutes.script("POST", "/record?sequence=1", {{503, "busy"}, {503, "busy"}});
  block_on(send(m_app, "call-1700000000", {}));
  EXPECT_TRUE(final_status().contains("ok"));
  EXPECT_EQ(chunks().size(), 3u);  // the same chunk three times
  EXPECT_TRUE(naming_done());

  m_app.evals.clear();
  m_minutes.script("POST", "/record?sequence=1", {{401, ""}});
  block_on(send(m_app, "call-1700000000", {}));
  const auto status = final_status();
  EXPECT_EQ(status["error"], "Не удалось отправить: кусок 1 из 1: " + std::string(recordings::kSessionExpired));
  EXPECT_EQ(chunks().size(), 4u);
  EXPECT_NE(m_home.error_log().find("запись call-1700000000 в лорван: кусок 1 из 1"), std::string::npos);
}

TEST_F(Upload, TheFinalCallIsNotRetriedAfterAClientErrorButIsAfterABadGateway) {
  sendable(1000);
  m_minutes.set_accepts_participants(true);
  m_minutes.script("POST", "/record/final", {{400, R"({"message":"speech: needs start and end"})"}, {409, "conflict"}});
  block_on(send(m_app, "call-1700000000", {}));
  EXPECT_EQ(final_status()["error"], "Не удалось отправить: окончание записи: HTTP 409: conflict");
  EXPECT_EQ(m_minutes.calls("POST", "/record/final").size(), 2u);  // the probe, then one final call
  // With participants accepted no chunk is the last one.
  EXPECT_EQ(chunks().back().path.find("last=true"), std::string::npos);

  // The answer of the probe is kept: the next upload goes straight to its chunks.
  m_app.evals.clear();
  m_minutes.script("POST", "/record/final", {{502, "gateway"}, {502, "gateway"}});
  block_on(send(m_app, "call-1700000000", {}));
  const auto status = final_status();
  ASSERT_TRUE(status.contains("ok")) << status;
  const auto finals = m_minutes.calls("POST", "/record/final");
  ASSERT_EQ(finals.size(), 5u);
  const auto final_object = json::parse(finals.back().body);
  EXPECT_EQ(final_object["totalChunks"], 1);
  EXPECT_EQ(final_object["keepFilesDays"], 30);
  EXPECT_EQ(final_object["participants"],
            json::parse(R"([{"email":"anna@example.org","me":true,"name":"Анна","participantId":"anna",)"
                        R"("scUserId":"u1","speech":[]}])"));
  EXPECT_EQ(recordings::read_meta(root() / "call-1700000000")["lorvane"]["speakers"], "участники переданы сервису");
}

TEST_F(Upload, ASecondSendOfTheSameRecordingWhileOneRunsDoesNothing) {
  sendable(1000);
  m_minutes.hold("POST", "/record?sequence=1");
  auto first = spawn_future(send(m_app, "call-1700000000", {}));
  ASSERT_TRUE(eventually([&] { return !chunks().empty(); }));
  block_on(send(m_app, "call-1700000000", {}));
  m_minutes.release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(creates(), 1u);
  EXPECT_EQ(chunks().size(), 1u);
  EXPECT_TRUE(naming_done());
}

TEST_F(Upload, LiveRecordingsAndPendingConversionsAreRefusedBeforeAnythingIsSent) {
  // A folder of its own: the earlier tests' tracks stay in theirs.
  auto meta = ended_meta();
  meta["endedAt"] = nullptr;
  meta["updatedAt"] = recordings::wall_ms() - 10'000;
  recording("call-1700000077", meta);
  block_on(send(m_app, "call-1700000077", {}));
  EXPECT_EQ(final_status()["error"], "Встреча ещё идёт — отправить можно после выхода");

  // A last update far in the future (a clock put back) locks nothing: the
  // send goes ahead and finds no tracks.
  m_app.evals.clear();
  meta["updatedAt"] = recordings::wall_ms() + 600'000;
  recording("call-1700000077", meta);
  block_on(send(m_app, "call-1700000077", {}));
  EXPECT_EQ(final_status()["error"], "Не удалось отправить: в записи нет звука");

  // A raw track left unconverted (here one that does not even read) is no
  // reason to refuse: what the folder holds is mixed and sent.
  m_app.evals.clear();
  meta["updatedAt"] = recordings::wall_ms() - 60'000;
  const auto folder = recording("call-1700000077", meta);
  write_file(folder / "anna.pcm.enc", "xxxx");
  block_on(send(m_app, "call-1700000077", {}));
  EXPECT_EQ(final_status()["error"], "Не удалось отправить: в записи нет звука");

  // While a conversion of the folder runs (here it waits for a reader of the
  // folder), sending waits for another try.
  m_app.evals.clear();
  std::thread converting;
  {
    const recordings::ConversionPause reader(folder);
    converting = std::thread([&] { recordings::compress(folder); });
    while (!recordings::folder_converting(folder)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    block_on(send(m_app, "call-1700000077", {}));
    EXPECT_EQ(final_status()["error"], "Запись ещё сохраняется — отправить можно через несколько секунд");
  }
  converting.join();

  // A folder that does not exist: nothing at all.
  m_app.evals.clear();
  block_on(send(m_app, "call-42", {}));
  EXPECT_TRUE(page_calls("kimurZeltRecordingStatus").empty());
  EXPECT_TRUE(m_minutes.calls("POST", "/").empty());
}

TEST(UploadParts, TheCreateObjectAndTheParticipantsFollowTheMetadata) {
  json meta = {{"title", ""},
               {"startedAt", 0},
               {"calendar", {{"id", "ews-1"}, {"start", "2026-12-17T10:00:00Z"}}},
               {"participants", json::parse(R"([{"name":"Борис","participantId":"boris","me":false,"email":null}])")}};
  const auto create = recordings::create_object("L", "N", {" Итоги ", "", "custom-1", 30}, meta, 1'700'000'000'000);
  EXPECT_EQ(create, json({{"lorvaneId", "L"},
                          {"noteId", "N"},
                          {"keepFilesDays", 30},
                          {"createdAt", "2023-11-14T22:13:20.000Z"},
                          {"title", "Итоги"},
                          {"customSummaryTypeId", "custom-1"},
                          {"meeting", {{"id", "ews-1"}, {"ewsId", "ews-1"}, {"title", nullptr}, {"date", "2026-12-17T10:00:00Z"}}}}));
  EXPECT_EQ(recordings::create_object("L", "N", {}, meta, 5)["title"], "Встреча Zelt");

  const json speech = json::parse(R"([{"name":"","participantId":"boris","speech":[[0.2,0.8]]},)"
                                  R"({"name":"","participantId":"ghost","speech":[]},{"participantId":"x"}])");
  EXPECT_EQ(recordings::record_participants(speech, meta),
            json::parse(R"([{"me":false,"name":"Борис","participantId":"boris","speech":[[0.2,0.8]]},)"
                        R"({"name":"ghost","participantId":"ghost","speech":[]},)"
                        R"({"name":"x","participantId":"x","speech":null}])"));
}

}  // namespace
}  // namespace zelt::testing
