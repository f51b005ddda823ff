// The recording's metadata: who is listed across connection attempts and
// under which id, and the call folder of a call that recorded nothing.
#include "support/home_dir.hpp"
#include "support/temp_dir.hpp"
#include "zelt/call/basics.hpp"
#include "zelt/call/call.hpp"
#include "zelt/call/record_meta.hpp"
#include "zelt/call/recording_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using zelt::call::MeetingMeta;
using zelt::call::Participant;
using zelt::call::State;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

Participant person(std::string identity, std::string name, std::string kind = "STANDARD") {
  Participant p;
  p.identity = std::move(identity);
  p.name = std::move(name);
  p.kind = std::move(kind);
  return p;
}

TEST(RecordMeta, ParticipantsAreListedOnceAcrossAttempts) {
  MeetingMeta meta("room-1", json{{"id", "ev-1"}});
  State state;
  state.title = "Планёрка";
  state.started_ms = 500;
  state.participants["PA_1"] = person("u-1", "Борис");
  state.participants["PA_2"] = person("", "Гость");
  state.participants["PA_3"] = person("", "Гость");       // same name, no identity: one entry
  state.participants["PA_4"] = person("rec", "Запись", "AGENT");  // technical: not listed
  state.participants["PA_me"] = person("me-1", "Анна");
  state.own_sid = "PA_me";
  state.name = "Анна";
  state.participant_info["u-1"] = json{{"participantId", "u-1"}, {"email", "b@kimur.ru"}, {"role", "MEMBER"}};

  // Before the own join the own participant is not listed.
  json value = meta.update(state, 1000, false);
  ASSERT_EQ(meta.participants().size(), 2u);
  EXPECT_EQ(value["participants"].size(), 2u);
  EXPECT_EQ(value["endedAt"], nullptr);
  EXPECT_EQ(value["title"], "Планёрка");
  EXPECT_EQ(value["roomId"], "room-1");
  EXPECT_EQ(value["startedAt"], 500);
  EXPECT_EQ(value["calendar"]["id"], "ev-1");
  EXPECT_EQ(value["version"], 1);

  // A reconnection: new sids, the own join, a new name.
  state.participants.clear();
  state.participants["PA_9"] = person("u-1", "Борис Б.");
  state.own_sid = "PA_8";
  state.participants["PA_8"] = person("me-1", "Анна");
  state.joined_ms = 5000;
  state.identity = "";
  value = meta.update(state, 6000, true);

  ASSERT_EQ(value["participants"].size(), 3u) << value.dump(2);
  const json& boris = value["participants"][0];
  EXPECT_EQ(boris["name"], "Борис Б.");
  EXPECT_EQ(boris["from"], 1000);
  EXPECT_EQ(boris["to"], 6000);
  EXPECT_EQ(boris["email"], "b@kimur.ru");
  EXPECT_EQ(boris["role"], "MEMBER");
  EXPECT_EQ(boris["participantId"], "u-1");
  EXPECT_EQ(boris["isGuest"], nullptr);
  EXPECT_EQ(boris["me"], false);
  const json& guest = value["participants"][1];
  EXPECT_EQ(guest["name"], "Гость");
  EXPECT_EQ(guest["to"], 1000) << "not seen in the second attempt";
  EXPECT_EQ(meta.participants()[1].id, "Гость");
  const json& me = value["participants"][2];
  EXPECT_EQ(me["me"], true);
  EXPECT_EQ(me["name"], "Анна");
  EXPECT_EQ(me["from"], 6000);
  EXPECT_EQ(meta.participants()[2].id, "Анна") << "without an identity the own name is the id";
  EXPECT_EQ(value["endedAt"], 6000);
  EXPECT_EQ(value["updatedAt"], 6000);
}

TEST(RecordMeta, TheEndStaysWhenTheLastWriteIsTriedAgainAndDroppedAudioIsListed) {
  zelt::testing::TempHome home;
  auto state = std::make_shared<zelt::call::SharedState>();
  zelt::call::RecordingWatch watch(state);
  const fs::path own = "/calls/call-1/Анна (я).pcm.enc";
  const fs::path remote = "/calls/call-1/u-2.opus.enc";

  // The disk refuses the recording for longer than memory holds it: the
  // drop is told when it begins, and with its length when it ends.
  watch.wrote(own, zelt::fail(std::string("No space left on device")));
  watch.dropped(own, 0.5);
  watch.dropped(own, 0.3);
  watch.dropped(remote, 0.02);
  EXPECT_EQ(count(home.error_log(), "звук пропускается"), 2u) << home.error_log();
  EXPECT_EQ(count(home.error_log(), "пропущено"), 0u);
  watch.wrote(own, zelt::ok());
  EXPECT_EQ(count(home.error_log(), "запись встречи: пропущено 0.80 с звука"), 1u) << home.error_log();
  watch.held(remote);
  EXPECT_EQ(state->value.recording.held.size(), 1u);
  watch.closed(remote);
  EXPECT_TRUE(state->value.recording.held.empty());
  EXPECT_EQ(count(home.error_log(), "запись встречи: пропущено 0.02 с звука"), 1u) << home.error_log();

  // The metadata lists it, and a write tried again after the end keeps the
  // end's time.
  MeetingMeta meta("room-1", nullptr);
  (void)meta.update(state->value, 1000, false);
  json value = meta.update(state->value, 2000, true);
  value = meta.update(state->value, 9000, true);
  EXPECT_EQ(value["endedAt"], 2000);
  EXPECT_EQ(value["updatedAt"], 9000);
  EXPECT_EQ(value["dropped"], (json{{"Анна (я).pcm.enc", 0.8}, {"u-2.opus.enc", 0.02}}));
  EXPECT_FALSE(MeetingMeta("room-1", nullptr).update(State{}, 1, false).contains("dropped"));
}

TEST(RecordMeta, ACallThatRecordedNothingLeavesNoFolder) {
  zelt::testing::TempDir tmp;
  zelt::call::StartOptions options;
  options.attempt = [](zelt::call::AttemptArgs) -> boost::asio::awaitable<zelt::result<void>> {
    co_return zelt::fail(zelt::call::fatal("вас удалили из встречи"));
  };
  auto call = zelt::call::start(zelt::call::Services{}, zelt::call::Room{"room-1", std::nullopt}, "Встреча", "Анна",
                                tmp / "zelt-calls", nullptr, options);
  const auto empty = [&] {
    std::error_code ec;
    return !fs::exists(tmp / "zelt-calls", ec) || fs::is_empty(tmp / "zelt-calls", ec);
  };
  // The metadata writer gives up the folder two seconds after the end.
  bool gone = false;
  for (int i = 0; i < 1000 && !(gone = empty()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone);
  EXPECT_EQ(call->snapshot()["status"], "Отключено");
}

}  // namespace
