// Remote track subscriptions and volumes against the call state: only the
// differences are sent, cameras sized by their number and pinning, screens
// at full size, departed tracks unsubscribed and forgotten.
#include "runtime/runtime.hpp"
#include "support/run_sync.hpp"
#include "zelt/call/subscriptions.hpp"
#include "zelt/video/video.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using zelt::testing::run_sync;
using nlohmann::json;
using zelt::call::Participant;

// State and subscriptions outlive a single run, so a second run within a test sees what the first
// one remembered and has only the differences to send. GoogleTest builds a new fixture for each
// test, which then starts with no participants and nothing subscribed.
class SubscriptionsTest : public ::testing::Test {
 protected:
  // The message is recorded before the failure is returned, so a test can see what was attempted
  // even when the send is refused.
  zelt::call::MediaSend send = [this](json message) -> asio::awaitable<zelt::result<void>> {
    sent.push_back(std::move(message));
    if (failing) co_return zelt::fail("сокет закрыт");
    co_return zelt::ok();
  };

  // Creates the participant or overwrites it, with track ids made from the sid: "p1" gets Ap1, Cp1
  // and Sp1. Leaving out the last argument switches a running screen share off.
  void camera(const std::string& sid, bool on, bool screen = false) {
    std::lock_guard lock(state->mutex);
    Participant& p = state->value.participants[sid];
    p.identity = "id-" + sid;
    p.audio_sid = "A" + sid;
    p.camera = on;
    p.camera_sid = "C" + sid;
    p.screen = screen;
    p.screen_sid = "S" + sid;
  }

  // Clears the record first, so the result holds the messages of this run alone. The run has to
  // fail exactly when failing is set.
  std::vector<json> video() {
    sent.clear();
    auto done = run_sync(zelt::call::subscribe_video(send, state, &subscriptions));
    EXPECT_EQ(done.has_value(), !failing);
    return sent;
  }

  // JSON arrays compare in order, so the ids must be listed in the order the code sends them.
  static json settings(std::vector<std::string> sids, int w, int h) {
    return {{"method", "rtc:track:settings:update"},
            {"trackSetting", {{"trackSids", sids}, {"disabled", false}, {"width", w}, {"height", h}}}};
  }
  static json change(std::vector<std::string> sids, bool subscribe) {
    return {{"method", "rtc:track:subscription:change"}, {"subscription", {{"trackSids", sids}, {"subscribe", subscribe}}}};
  }

  zelt::call::StateRef state = std::make_shared<zelt::call::SharedState>();
  zelt::call::Subscriptions subscriptions;
  std::vector<json> sent;
  bool failing = false;
};

TEST_F(SubscriptionsTest, NothingToSendWithoutOthersAndTheOwnTracksAreNeverAsked) {
  EXPECT_TRUE(video().empty());
  camera("me", true);
  {
    std::lock_guard lock(state->mutex);
    state->value.own_sid = "me";
  }
  // The camera is on and not yet subscribed, so own_sid alone keeps it out of the messages.
  EXPECT_TRUE(video().empty());
  sent.clear();
  ASSERT_TRUE(run_sync(zelt::call::subscribe_audio(send, state, &subscriptions)).has_value());
  EXPECT_TRUE(sent.empty());
}

TEST_F(SubscriptionsTest, AudioOnceEvenWhenTheSendFails) {
  camera("p1", false);
  failing = true;
  EXPECT_FALSE(run_sync(zelt::call::subscribe_audio(send, state, &subscriptions)).has_value());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], change({"Ap1"}, true));
  failing = false;
  sent.clear();
  // The failed first run still counts as asked, so p1 is not requested again. Video behaves
  // differently: there a failed send is repeated.
  EXPECT_TRUE(run_sync(zelt::call::subscribe_audio(send, state, &subscriptions)).has_value());
  EXPECT_TRUE(sent.empty());
}

TEST_F(SubscriptionsTest, CameraTiersPinningScreensAndDepartures) {
  for (auto sid : {"p1", "p2", "p3", "p4"}) camera(sid, true);
  auto four = video();
  ASSERT_EQ(four.size(), 2u);
  EXPECT_EQ(four[0], change({"Cp1", "Cp2", "Cp3", "Cp4"}, true));
  EXPECT_EQ(four[1], settings({"Cp1", "Cp2", "Cp3", "Cp4"}, 1280, 720));

  // The fifth camera moves all five to the next tier in one update.
  camera("p5", true);
  // The subscription names only the newcomer, while the size update names all five, because the
  // count going from four to five changes the size of each camera.
  auto five = video();
  ASSERT_EQ(five.size(), 2u);
  EXPECT_EQ(five[0], change({"Cp5"}, true));
  EXPECT_EQ(five[1], settings({"Cp1", "Cp2", "Cp3", "Cp4", "Cp5"}, 640, 360));

  // Pinning sends that camera alone at full size; unpinning sends it back.
  {
    std::lock_guard lock(state->mutex);
    // A pinned sid that matches no participant adds nothing to the messages.
    state->value.pinned = {"p2", "nobody"};
  }
  EXPECT_EQ(video(), std::vector<json>{settings({"Cp2"}, 1920, 1080)});
  {
    std::lock_guard lock(state->mutex);
    state->value.pinned.clear();
  }
  EXPECT_EQ(video(), std::vector<json>{settings({"Cp2"}, 640, 360)});

  // A new screen share is subscribed at full size and does not count.
  camera("p1", true, true);
  EXPECT_EQ(video(), (std::vector<json>{change({"Sp1"}, true), settings({"Sp1"}, 1920, 1080)}));

  // A camera switched off is unsubscribed and its tile forgotten; four
  // cameras are back in the first tier.
  zelt::video::mark("Cp3", 1.5);
  camera("p3", false);
  EXPECT_EQ(video(), (std::vector<json>{settings({"Cp1", "Cp2", "Cp4", "Cp5"}, 1280, 720), change({"Cp3"}, false)}));
  EXPECT_FALSE(zelt::video::has_frame("Cp3"));

  // Ten cameras: the smallest tier.
  for (int i = 6; i <= 11; ++i) camera("p" + std::to_string(i), true);
  auto ten = video();
  ASSERT_EQ(ten.size(), 2u);
  EXPECT_EQ(ten[1]["trackSetting"]["width"], 320);
  EXPECT_EQ(ten[1]["trackSetting"]["trackSids"].size(), 10u);

  // A new connection subscribes everything again and sizes every camera.
  zelt::call::Subscriptions fresh;
  sent.clear();
  ASSERT_TRUE(run_sync(zelt::call::subscribe_video(send, state, &fresh)).has_value());
  // Ten cameras and the one screen share of p1 make eleven; p3 is off and is left out.
  EXPECT_EQ(sent[0]["subscription"]["trackSids"].size(), 11u);
}

TEST_F(SubscriptionsTest, AFailedSendLeavesTheSetForTheNextRun) {
  camera("p1", true);
  failing = true;
  video();
  failing = false;
  // The camera state has not changed since the failed run, so the repeated subscription shows that
  // the failure did not mark Cp1 as done.
  auto again = video();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0], change({"Cp1"}, true));
}

class VolumeTrack : public zelt::media::AudioTrack {
 public:
  std::string id() const override { return "t"; }
  bool enabled() const override { return true; }
  void set_enabled(bool) override {}
  // Refused calls are recorded too, so the length of applied counts attempts and not successes.
  bool set_volume(double volume) override {
    applied.push_back(volume);
    return works;
  }
  std::unique_ptr<zelt::media::AudioStream> open_stream(int, int) override { return nullptr; }
  std::vector<double> applied;
  bool works = true;
};

TEST(Volumes, MeetingTimesParticipantClampedAndRetriedWhenRefused) {
  zelt::call::State state;
  state.participants["p1"].identity = "u1";
  state.meeting_volume = 0.5;
  state.volumes["u1"] = 2;
  auto track = std::make_shared<VolumeTrack>();
  // The last field is the volume already applied. It starts at 0.5, so the wanted 0.5 × 2 = 1.0
  // differs and must be set. The volume is found through the participant: p1 leads to identity u1,
  // and u1 to 2.
  std::vector<zelt::call::RemoteAudio> list{{"p1", track, 0.5}};
  zelt::call::apply_volumes(state, list);
  EXPECT_EQ(track->applied, std::vector<double>{1.0});
  EXPECT_EQ(list[0].applied, 1.0);
  zelt::call::apply_volumes(state, list);
  EXPECT_EQ(track->applied.size(), 1u);

  state.meeting_volume = 6;
  zelt::call::apply_volumes(state, list);
  EXPECT_EQ(track->applied.back(), 10.0);
  // 6 × 2 = 12 reaches the track clamped to 10, but the list keeps the unclamped product.
  EXPECT_EQ(list[0].applied, 12.0);

  track->works = false;
  state.meeting_volume = 1;
  zelt::call::apply_volumes(state, list);
  zelt::call::apply_volumes(state, list);
  // Two calls succeeded before, and the wanted 1 × 2 = 2 was refused twice. The remembered 12
  // stays, so the value still differs on the next run.
  EXPECT_EQ(track->applied.size(), 4u);  // refused, so tried again
  EXPECT_EQ(list[0].applied, 12.0);
}

}  // namespace
