// The media plane's rules, driven by a scripted server over the in-memory
// signalling of the call engine's tests: one publisher offer out at a time,
// early candidates, mutes from both sides, stale capture starts, and a new
// screen replacing the old one. The descriptions are real: a peer connection
// of the media engine plays the media server.
#include "media/engine.hpp"
#include "support/call_world.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "zelt/call/media_plane.hpp"
#include "zelt/call/own_voice.hpp"
#include "zelt/call/media_plane_impl.hpp"
#include "zelt/call/negotiation.hpp"
#include "zelt/video/platform.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace asio = boost::asio;
using zelt::testing::run_sync;
using nlohmann::json;
using zelt::testing::eventually;
using namespace std::chrono_literals;
namespace command = zelt::call::command;

// Native captures that answer when the test says so.
struct Captures {
  // Guards all the fields below: the call's code fills them through the fakes while the test's
  // thread reads them.
  std::mutex mutex;
  // One entry per camera start, in order and kept until the next reset. The size is therefore the
  // number of starts, and a start can be answered late, out of order or not at all.
  std::vector<kimur_state_callback> camera_answers;
  // Runs parallel to choice_answers: both are appended under one lock, so the same index means the
  // same choice.
  std::vector<std::string> chosen_cameras;
  std::vector<kimur_state_callback> choice_answers;
  std::vector<kimur_started_callback> screen_answers;
  int camera_stops = 0;
  int screen_stops = 0;
  std::string cameras = "[]";  // the camera list, as on a machine without a camera
};
// Global because the fakes are lambdas without captures and have no other way to reach their
// state.
Captures captures;

// Starts each fixture from a known state: the record outlives a test, and a leftover entry would
// shift the indexes that the answer functions use. The fakes are installed last, once the record
// is empty.
void install_captures() {
  {
    std::lock_guard lock(captures.mutex);
    captures.camera_answers.clear();
    captures.chosen_cameras.clear();
    captures.choice_answers.clear();
    captures.screen_answers.clear();
    captures.camera_stops = 0;
    captures.screen_stops = 0;
    captures.cameras = "[]";
  }
  zelt::video::platform::NativeCalls calls;
  calls.camera_devices = [](kimur_json_callback on_list) {
    // The list is copied out so that on_list runs without the lock; std::mutex is not recursive,
    // and a callback leading back into a fake would deadlock. The text passed on lives until this
    // lambda returns.
    std::string list;
    {
      std::lock_guard lock(captures.mutex);
      list = captures.cameras;
    }
    on_list(list.c_str());
  };
  // Nothing is answered here and no frame is ever delivered: the start stays pending until the
  // test calls answer_camera.
  calls.camera_start = [](kimur_frame_callback, kimur_state_callback state) {
    std::lock_guard lock(captures.mutex);
    captures.camera_answers.push_back(state);
  };
  calls.camera_select = [](const char* id, kimur_state_callback switched) {
    std::lock_guard lock(captures.mutex);
    // Stores a copy of the text, so the test can compare it long after the caller's pointer is
    // gone.
    captures.chosen_cameras.emplace_back(id);
    captures.choice_answers.push_back(switched);
  };
  calls.camera_stop = [] {
    std::lock_guard lock(captures.mutex);
    ++captures.camera_stops;
  };
  // Keeps just the started callback. The target, the frames and the stopped callback are ignored,
  // so a capture here cannot end by itself.
  calls.screen_start = [](const char*, kimur_frame_callback, kimur_stopped_callback, kimur_started_callback started) {
    std::lock_guard lock(captures.mutex);
    captures.screen_answers.push_back(started);
  };
  calls.screen_stop = [] {
    std::lock_guard lock(captures.mutex);
    ++captures.screen_stops;
  };
  zelt::video::platform::set_native_calls(calls);
}

size_t camera_starts() {
  std::lock_guard lock(captures.mutex);
  return captures.camera_answers.size();
}
size_t screen_starts() {
  std::lock_guard lock(captures.mutex);
  return captures.screen_answers.size();
}
// The native layer answers from a thread of its own.
void answer_state(const std::vector<kimur_state_callback>& answers, size_t n, int32_t state) {
  // The vector arrives by reference without the lock and is read only under it. The callback is
  // then called with the lock released, since the client may react by calling a fake that takes
  // the same mutex.
  kimur_state_callback callback;
  {
    std::lock_guard lock(captures.mutex);
    // Throws when the n-th request has not come yet, so tests first wait for camera_starts() or
    // camera_choices() to reach n + 1.
    callback = answers.at(n);
  }
  // The join means that the callback has returned, not that the client has handled the event;
  // tests still poll for the effect.
  std::thread([callback, state] { callback(state); }).join();
}
// The index counts from zero; a state of 1 reports a running camera, 0 a failed start.
void answer_camera(size_t start, int32_t state) { answer_state(captures.camera_answers, start, state); }
void answer_choice(size_t choice, int32_t switched) { answer_state(captures.choice_answers, choice, switched); }
size_t camera_choices() {
  std::lock_guard lock(captures.mutex);
  return captures.choice_answers.size();
}
// The size given here is what the client announces for the screen: 1280 by 800 comes back as width
// 1280 in the track request.
void answer_screen(size_t start, int32_t ok, int32_t w, int32_t h) {
  kimur_started_callback callback;
  {
    std::lock_guard lock(captures.mutex);
    callback = captures.screen_answers.at(start);
  }
  std::thread([callback, ok, w, h] { callback(ok, w, h); }).join();
}

// Runs the real media plane inside a call whose signalling is in memory. The test speaks as the
// server through media_out, reads the client's messages with sent(), and answers captures through
// the functions above. The constructor returns with the call waiting for media, so a test normally
// goes on with join(), then confirm() and answer_offer().
class PlaneRules : public ::testing::Test {
 protected:
  PlaneRules() {
    // A silent generated source and a sink that discards sound stand in for the microphone and
    // speakers, so no audio hardware is needed.
    zelt::media::install_engine({"audiotestsrc is-live=true wave=silence", "fakesink"});
    factory = zelt::media::make_factory().value();
    // Must precede the start of the call, or the call could reach the machine's own camera and
    // screen capture.
    install_captures();
    auto services = world.services();
    // Replaced before the start because the services are moved into the call there.
    services.media = zelt::call::media_plane();
    world.call = zelt::call::start(std::move(services), {"room-1", "pw"}, "Встреча", "Анна", tmp.path(), nullptr);
    call = world.call;
    server = world.connection(0);
    // EXPECT, since the ASSERT macros return from the function and do not compile in a
    // constructor.
    EXPECT_TRUE(eventually([&] { return call->snapshot()["status"] == "Вошли, ждём медиа…"; }));
  }

  ~PlaneRules() override {
    // Either peer may be null: each is created just in the tests that negotiate in its direction.
    if (server_publisher) server_publisher->close();
    if (server_subscriber) server_subscriber->close();
  }

  void join() {
    server->media_out({{"method", "rtc:join"},
                       {"join", {{"participant", {{"sid", "PA_me"}, {"identity", "me-id"}, {"name", "Анна"}}},
                                 {"otherParticipants", json::array()}}}});
    // The client announces its microphone on joining, so track request 0 is the microphone's
    // throughout these tests, and later ones start at 1.
    ASSERT_TRUE(eventually([&] { return server->media("rtc:track:add").size() == 1; }));
  }

  std::vector<json> sent(const std::string& method) { return server->media(method); }

  // Whether the client has sent `count` offers. Offers come from a real
  // pipeline, whose start takes seconds on a loaded machine.
  bool offers_reach(size_t count) {
    // Succeeds at the moment the count is equal, which does not show that no further offer
    // follows. Tests that need exactly one more wait a little and count again.
    return eventually([&] { return sent("rtc:offer").size() == count; }, 20s);
  }

  // Counts track requests from zero in the order sent. The cid is the client's own name for a
  // track, which confirm() ties to the server's sid.
  std::string cid_of(size_t n) { return sent("rtc:track:add").at(n)["payload"]["addTrackRequest"]["cid"]; }

  void confirm(const std::string& cid, const std::string& sid) {
    // From here on the track is known by its sid, which is what mute messages in both directions
    // carry.
    server->media_out(
        {{"method", "rtc:track:published"}, {"trackPublishedResponse", {{"cid", cid}, {"track", {{"sid", sid}}}}}});
  }

  // The server's answer to the client's n-th offer.
  void answer_offer(size_t n) {
    // Counts from zero: answer_offer(1) answers the second offer.
    const std::string sdp = sent("rtc:offer").at(n)["payload"]["description"]["sdp"];
    // Created once and kept, because later offers renegotiate the same connection; a fresh peer
    // would not know the earlier state.
    if (!server_subscriber) server_subscriber = factory->create_peer_connection({}, {}).value();
    // A failed ASSERT leaves just this helper; the calling test carries on.
    ASSERT_TRUE(run_sync(server_subscriber->set_remote_description({zelt::media::SdpType::Offer, sdp})).has_value());
    auto answer = run_sync(server_subscriber->create_answer());
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(run_sync(server_subscriber->set_local_description(answer.value())).has_value());
    server->media_out({{"method", "rtc:answer"}, {"description", {{"type", "answer"}, {"sdp", answer.value().sdp}}}});
  }

  // Declared first and so destroyed last: the call held by world was given this folder's path.
  zelt::testing::TempDir tmp;
  zelt::testing::World world;
  std::shared_ptr<zelt::media::PeerConnectionFactory> factory;
  std::shared_ptr<zelt::media::PeerConnection> server_publisher;   // offers to the client's subscriber
  std::shared_ptr<zelt::media::PeerConnection> server_subscriber;  // answers the client's publisher
  std::shared_ptr<zelt::call::Call> call;
  std::shared_ptr<zelt::testing::ServerConnection> server;
};

bool mentions(const std::vector<json>& messages, const std::string& sid, bool muted) {
  // Compares the whole mute object, so a message with an additional field there would not match.
  // The messages need a payload with a mute in it, because reading a missing key of a const json
  // is undefined.
  return std::any_of(messages.begin(), messages.end(), [&](const json& m) {
    return m["payload"]["mute"] == json{{"sid", sid}, {"muted", muted}};
  });
}

TEST_F(PlaneRules, AnEarlyCandidateWaitsForTheOfferAndTheAnswerGoesBack) {
  // Capturing begins before the candidate is sent, or the line about its deferral could be missed.
  testing::internal::CaptureStderr();
  server->media_out({{"method", "rtc:ice"},
                     {"rtcIceCandidates", json::array({{{"candidate", "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host"},
                                                        {"sdpMLineIndex", 0}}})}});
  join();
  server_publisher = factory->create_peer_connection({}, {}).value();
  auto voice = factory->create_device_audio_track("srv-voice");
  ASSERT_TRUE(server_publisher->add_transceiver(voice, zelt::media::Direction::SendOnly, {"PA_b|TR_b"}).has_value());
  auto offer = run_sync(server_publisher->create_offer());
  ASSERT_TRUE(offer.has_value());
  // The peer has to hold its own offer locally before it can accept the client's answer further
  // down.
  ASSERT_TRUE(run_sync(server_publisher->set_local_description(offer.value())).has_value());
  server->media_out({{"method", "rtc:offer"}, {"description", {{"sdp", offer.value().sdp}}}});
  ASSERT_TRUE(eventually([&] { return sent("rtc:answer").size() == 1; }));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[zelt] кандидат сервера отложен до offer\n"), std::string::npos) << log;
  // Both positions are in one log, so the smaller one was written first: the candidate was put
  // aside before the offer was handled.
  EXPECT_LT(log.find("отложен до offer"), log.find("[zelt] offer: m=audio"));
  const json answer = sent("rtc:answer")[0]["payload"]["description"];
  EXPECT_EQ(answer["type"], "answer");
  // Applying the answer to the peer that made the offer shows that it is a valid reply, not merely
  // a message of the right type.
  ASSERT_TRUE(run_sync(server_publisher->set_remote_description(
                      {zelt::media::SdpType::Answer, answer["sdp"].get<std::string>()}))
                  .has_value());
  // The client's own candidates go to the server as the subscriber's.
  ASSERT_TRUE(eventually([&] { return !sent("rtc:ice").empty(); }));
  EXPECT_EQ(sent("rtc:ice")[0]["payload"]["rtcIceCandidates"][0]["target"], "SUBSCRIBER");
}

TEST_F(PlaneRules, ConfirmationsDuringAnOutstandingOfferLeadToExactlyOneMoreOffer) {
  join();
  // The confirmation brings the first offer, which is left unanswered until both other tracks have
  // been confirmed.
  confirm(cid_of(0), "TR_mic");
  ASSERT_TRUE(offers_reach(1));

  call->set_camera(true);
  call->share_screen("display:1");
  // Both captures must have been asked for before they are answered, since the answer functions
  // throw on a missing entry.
  ASSERT_TRUE(eventually([&] { return screen_starts() == 1 && camera_starts() == 1; }));
  answer_camera(0, 1);
  answer_screen(0, 1, 1280, 800);
  // Three requests: microphone, camera, screen. The order is fixed, as the camera is announced
  // without waiting for its start, while the screen waits for its size.
  ASSERT_TRUE(eventually([&] { return sent("rtc:track:add").size() == 3; }));
  const auto adds = sent("rtc:track:add");
  EXPECT_EQ(adds[1]["payload"]["addTrackRequest"]["source"], "CAMERA");
  EXPECT_EQ(adds[2]["payload"]["addTrackRequest"]["source"], "SCREEN_SHARE");
  EXPECT_EQ(adds[2]["payload"]["addTrackRequest"]["width"], 1280);
  confirm(cid_of(1), "TR_cam");
  confirm(cid_of(2), "TR_screen");
  // An offer that must not come cannot be polled for, so the test gives a wrong one time to
  // appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent("rtc:offer").size(), 1u);

  // The answer frees the publisher. The two confirmations held back go out together, so the count
  // goes from 1 to 2 and not to 3.
  answer_offer(0);
  ASSERT_TRUE(offers_reach(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent("rtc:offer").size(), 2u);
  const std::string second = sent("rtc:offer")[1]["payload"]["description"]["sdp"];
  // One section each for microphone, camera and screen: the single further offer carries both new
  // tracks.
  EXPECT_EQ(zelt::call::sdp_mids(second).size(), 3u);
  EXPECT_NE(second.find("H264/90000"), std::string::npos);
}

TEST_F(PlaneRules, MicrophoneWishesAndTheServersMutes) {
  call->post(command::Mic{true});  // before the microphone exists: only the wish
  join();
  confirm(cid_of(0), "TR_mic");
  // The confirmation enables the wished microphone and tells the server.
  ASSERT_TRUE(eventually([&] { return mentions(sent("rtc:track:muted"), "TR_mic", false); }));

  // The echo of this client's own "mute everybody" keeps the microphone on.
  call->moderate(zelt::call::moderation::MuteAll{});
  // The client's own request has to be out before the server's mute arrives, or that mute would
  // not be an echo of it.
  ASSERT_TRUE(eventually([&] { return !sent("rtc:moderator:tracks:mute:all").empty(); }));
  // Taken just before the echo, so that before + 1 counts the client's reply to it and nothing
  // earlier.
  const size_t before = sent("rtc:track:muted").size();
  server->media_out({{"method", "rtc:track:muted"}, {"mute", {{"sid", "TR_mic"}, {"muted", true}}}});
  ASSERT_TRUE(eventually([&] { return sent("rtc:track:muted").size() == before + 1; }));
  EXPECT_EQ(sent("rtc:track:muted").back()["payload"]["mute"]["muted"], false);

  // The organiser mutes the camera: the camera goes off as if the user did it.
  call->set_camera(true);
  ASSERT_TRUE(eventually([&] { return camera_starts() >= 1; }));
  // Answers the latest start, whichever number it has.
  answer_camera(camera_starts() - 1, 1);
  ASSERT_TRUE(eventually([&] { return sent("rtc:track:add").size() == 2; }));
  confirm(cid_of(1), "TR_cam");
  // No request of this client's preceded this mute, so it counts as the organiser's and is obeyed,
  // unlike the microphone's above.
  server->media_out({{"method", "rtc:track:muted"}, {"mute", {{"sid", "TR_cam"}, {"muted", true}}}});
  ASSERT_TRUE(eventually([&] { return mentions(sent("rtc:track:muted"), "TR_cam", true); }));
  EXPECT_EQ(call->snapshot()["notice"], "Организатор выключил вам камеру");
  std::lock_guard lock(call->state()->mutex);
  EXPECT_FALSE(call->state()->value.camera);
}

TEST_F(PlaneRules, AnOvertakenCameraStartNeverSwitchesTheWorkingCameraOff) {
  join();
  call->set_camera(true);
  // The camera's track is announced although its start is still unanswered.
  ASSERT_TRUE(eventually([&] { return sent("rtc:track:add").size() == 2; }));
  confirm(cid_of(1), "TR_cam");
  call->set_camera(true);  // a second start before the first answered
  ASSERT_TRUE(eventually([&] { return camera_starts() == 2; }));
  // Just the second start is answered; the test never calls the first one's callback.
  answer_camera(1, 1);
  std::this_thread::sleep_for(300ms);
  // The first start ended as failed when the second replaced it; the camera
  // stays on and is never reported muted.
  EXPECT_FALSE(mentions(sent("rtc:track:muted"), "TR_cam", true));
  std::lock_guard lock(call->state()->mutex);
  EXPECT_TRUE(call->state()->value.camera);
}

TEST_F(PlaneRules, ANewScreenUnpublishesTheOldOneFirst) {
  join();
  confirm(cid_of(0), "TR_mic");
  ASSERT_TRUE(offers_reach(1));
  // Finishes the first negotiation. With an offer still outstanding, the one for the screen would
  // be held back.
  answer_offer(0);
  call->share_screen("display:1");
  ASSERT_TRUE(eventually([&] { return screen_starts() == 1; }));
  answer_screen(0, 1, 800, 600);
  ASSERT_TRUE(eventually([&] { return sent("rtc:track:add").size() == 2; }));
  confirm(cid_of(1), "TR_screen_1");
  ASSERT_TRUE(offers_reach(2));
  // Needed for the same reason: the third offer, which removes this screen, can go out only after
  // this answer.
  answer_offer(1);
  {
    std::lock_guard lock(call->state()->mutex);
    EXPECT_TRUE(call->state()->value.sharing);
  }

  call->share_screen("display:2");
  // The old screen is muted on the server and taken off the publisher.
  ASSERT_TRUE(eventually([&] { return mentions(sent("rtc:track:muted"), "TR_screen_1", true); }));
  ASSERT_TRUE(offers_reach(3));
  // The old screen's section stays in the description and is marked inactive, rather than
  // disappearing from it.
  EXPECT_NE(sent("rtc:offer")[2]["payload"]["description"]["sdp"].get<std::string>().find("a=inactive"),
            std::string::npos);
  // The new capture is answered after the old screen's removal has been checked, so that offer
  // cannot owe anything to the new track.
  ASSERT_TRUE(eventually([&] { return screen_starts() == 2; }));
  answer_screen(1, 1, 1024, 768);
  ASSERT_TRUE(eventually([&] { return sent("rtc:track:add").size() == 3; }));
  // The second screen is a new track with its own cid, not the old one resumed.
  EXPECT_NE(cid_of(2), cid_of(1));
}

TEST_F(PlaneRules, AShareStoppedWhileItStartsIsNeverPublishedAndACameraOffForgetsItsStart) {
  join();
  call->share_screen("display:1");
  ASSERT_TRUE(eventually([&] { return screen_starts() == 1; }));
  call->share_screen(std::nullopt);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(captures.mutex);
    // The first stop comes from the user's own stop, before the capture has answered.
    return captures.screen_stops == 1;
  }));
  // The capture answers late that it started: it is stopped, not published.
  answer_screen(0, 1, 800, 600);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(captures.mutex);
    return captures.screen_stops == 2;
  }));
  // The one request is the microphone's from the join; the screen was never announced.
  EXPECT_EQ(sent("rtc:track:add").size(), 1u);

  // A camera switched off while its start was under way: the start's late
  // failure reports nothing.
  testing::internal::CaptureStderr();
  call->set_camera(true);
  ASSERT_TRUE(eventually([&] { return camera_starts() == 1; }));
  call->set_camera(false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(captures.mutex);
    return captures.camera_stops == 1;
  }));
  // The start fails after the user has switched the camera off, so there is no longer a wish to
  // report on.
  answer_camera(0, 0);
  std::this_thread::sleep_for(300ms);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("камера не включилась"), std::string::npos) << log;
  std::lock_guard lock(call->state()->mutex);
  EXPECT_FALSE(call->state()->value.sharing);
}

}  // namespace

namespace {

TEST_F(PlaneRules, DeviceListsAndChoices) {
  // Asks for the device lists and blocks until the plane replies. A missing reply fails the test
  // and yields a null json instead of throwing.
  auto ask = [&] {
    auto reply = std::make_shared<zelt::runtime::Oneshot<json>>();
    call->post(command::Devices{reply});
    auto answer = run_sync(reply->receive());
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(json());
  };
  auto lists = ask();
  // Nothing has been chosen yet, and the one test device is already marked as selected.
  EXPECT_EQ(lists["mics"], json::parse(R"([{"id":"test","name":"Тестовый микрофон","selected":true}])"));
  EXPECT_EQ(lists["speakers"], json::parse(R"([{"id":"test","name":"Тестовые динамики","selected":true}])"));
  EXPECT_EQ(lists["cameras"], json::array());

  testing::internal::CaptureStderr();
  call->select_device("speaker", "test");
  // No such microphone exists: the log shows the bare id with false, where the known speaker above
  // gets its name and true.
  call->select_device("mic", "gone");
  call->select_device("camera", "cam-2");
  ask();  // commands run in order: the choices are done once this answers
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[zelt] динамики: Тестовые динамики (true)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[zelt] микрофон: gone (false)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[zelt] камера: cam-2\n"), std::string::npos) << log;
  // The chosen ids are the user's wishes now: the lists mark them.
  EXPECT_EQ(ask()["mics"][0]["selected"], false);
}

}  // namespace

namespace {

TEST_F(PlaneRules, TheConfirmedMicrophoneStartsTheOwnVoiceRecording) {
  std::mutex mutex;
  std::vector<zelt::call::OwnVoiceRequest> requests;
  // The starter is set for the whole process and refers to the two locals above, which is why
  // another one takes its place further down.
  zelt::call::set_own_voice_starter([&](zelt::call::OwnVoiceRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
  });
  join();
  confirm(cid_of(0), "TR_mic");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !requests.empty();
  }));
  // Later calls of this process record the own voice again.
  zelt::call::set_own_voice_starter(
      [](zelt::call::OwnVoiceRequest request) { zelt::runtime::spawn(zelt::call::own_voice(std::move(request))); });
  std::lock_guard lock(mutex);
  EXPECT_EQ(requests[0].own_sid, "PA_me");
  EXPECT_EQ(requests[0].path.filename(), "me-id.pcm.enc");
  // Two levels up from the file is the data folder: the recording lies in a folder of its call,
  // named after the identity.
  EXPECT_EQ(requests[0].path.parent_path().parent_path(), tmp.path());
  // The microphone was confirmed but never switched on. The recording is requested all the same
  // and is handed the switch to follow.
  EXPECT_FALSE(requests[0].mic_on->get());
}

}  // namespace

namespace {

TEST(LocalEvents, OnlyCandidatesAreDroppedBeyondTheBound) {
  zelt::call::LocalQueue queue;
  testing::internal::CaptureStderr();
  // The bound is inclusive, so this pushes kCapacity + 1 candidates: the queue fills up and
  // exactly one is dropped.
  for (size_t i = 0; i <= zelt::call::LocalQueue::kCapacity; ++i) {
    queue.push(zelt::call::local::SubscriberCandidate{});
  }
  // Failures are accepted even though the queue is full; losing one would leave the call unaware
  // of it.
  queue.push(zelt::call::local::Failed{"подписчик"});
  queue.push(zelt::call::local::CameraFailed{7});
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(queue.dropped(), 1u);
  EXPECT_NE(log.find("события медиа не успевают обрабатываться"), std::string::npos) << log;
  // The kCapacity candidates that fitted, plus the two failures beyond the bound.
  EXPECT_EQ(queue.channel().size(), zelt::call::LocalQueue::kCapacity + 2);
  queue.channel().close();
  queue.push(zelt::call::local::Failed{"издатель"});
  // An event pushed after the close is not counted as dropped; the counter still shows the one
  // candidate.
  EXPECT_EQ(queue.dropped(), 1u);
}

TEST_F(PlaneRules, ACameraThatCannotStartIsToldAndAMissingOneShownUnavailable) {
  const auto me = [&] { return call->snapshot()["me"]; };
  // Changes what the fake reports and then asks for the devices. Once the reply is here the plane
  // has read the new list, so the caller can check the snapshot without polling.
  const auto list_cameras = [&](const std::string& list) {
    {
      std::lock_guard lock(captures.mutex);
      captures.cameras = list;
    }
    auto reply = std::make_shared<zelt::runtime::Oneshot<json>>();
    call->post(command::Devices{reply});
    ASSERT_TRUE(run_sync(reply->receive()).has_value());
  };
  // No camera at the join: the camera is shown unavailable.
  join();
  // Waiting for the name as well makes sure that the snapshot already reflects the join.
  EXPECT_TRUE(eventually([&] { return me()["cameraAvailable"] == false && !me()["name"].get<std::string>().empty(); }));
  // A device menu that finds one makes it available.
  list_cameras(R"([{"id":"cam-1","name":"Камера","selected":true}])");
  EXPECT_EQ(me()["cameraAvailable"], true);

  // The start fails: the user reads why on the call page.
  testing::internal::CaptureStderr();
  call->set_camera(true);
  ASSERT_TRUE(eventually([&] { return camera_starts() == 1; }));
  // The camera is shown as on while its start is pending, and goes back to off when the start
  // fails.
  EXPECT_TRUE(eventually([&] { return me()["camera"] == true; }));
  {
    std::lock_guard lock(captures.mutex);
    // Emptied before the failure is reported, because the plane's look at the list after the
    // failure must find no camera.
    captures.cameras = "[]";  // it has gone meanwhile
  }
  answer_camera(0, 0);
  ASSERT_TRUE(eventually([&] { return me()["camera"] == false; }));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[zelt] камера не включилась: нет доступа или камеры\n"), std::string::npos) << log;
  EXPECT_EQ(call->snapshot()["notice"],
            "Не удалось включить камеру: она не подключена, занята другой программой или к ней нет доступа");
  // The camera that went is shown unavailable after the failure.
  EXPECT_TRUE(eventually([&] { return me()["cameraAvailable"] == false; }));
}

TEST_F(PlaneRules, AChosenCameraThatCannotBeOpenedIsToldAndTheCameraStaysOn) {
  const auto me = [&] { return call->snapshot()["me"]; };
  join();
  call->set_camera(true);
  ASSERT_TRUE(eventually([&] { return camera_starts() == 1; }));
  answer_camera(0, 1);
  ASSERT_TRUE(eventually([&] { return me()["camera"] == true; }));

  // Two choices, answered in order: the first fails after the second was
  // made, which says nothing about the camera now; the second switches.
  call->select_device("camera", "cam-x");
  call->select_device("camera", "cam-b");
  // Both choices must be pending before the first is answered, otherwise the first would not be
  // overtaken.
  ASSERT_TRUE(eventually([&] { return camera_choices() == 2; }));
  {
    std::lock_guard lock(captures.mutex);
    EXPECT_EQ(captures.chosen_cameras, (std::vector<std::string>{"cam-x", "cam-b"}));
  }
  testing::internal::CaptureStderr();
  // Each answer returns after its callback has, so the failure is reported before the success.
  answer_choice(0, 0);
  answer_choice(1, 1);
  // The latest choice fails: the user reads why, and the camera stays on.
  call->select_device("camera", "cam-y");
  ASSERT_TRUE(eventually([&] { return camera_choices() == 3; }));
  answer_choice(2, 0);
  // A notice from the overtaken choice would end this wait too; the count of log lines below tells
  // the two apart.
  ASSERT_TRUE(eventually([&] { return !call->snapshot()["notice"].is_null(); }));
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string told = "[zelt] выбранная камера не включилась, осталась прежняя\n";
  const auto first = log.find(told);
  EXPECT_NE(first, std::string::npos) << log;
  // Searching from one past the first hit finds only a repetition, so exactly one of the two
  // failures was told.
  EXPECT_EQ(log.find(told, first + 1), std::string::npos) << "the overtaken choice was told too:\n" << log;
  EXPECT_EQ(call->snapshot()["notice"],
            "Не удалось включить камеру: она не подключена, занята другой программой или к ней нет доступа");
  EXPECT_EQ(me()["camera"], true);
  // Choosing a camera goes through camera_select on the running capture: still the one start, and
  // no stop.
  EXPECT_EQ(camera_starts(), 1u);
  // Taken after camera_starts(), which locks the same mutex and would deadlock under this lock.
  std::lock_guard lock(captures.mutex);
  EXPECT_EQ(captures.camera_stops, 0);
}

}  // namespace
