/*
 * Posts commands to a joined call and pushes server events at it, then checks the envelopes sent,
 * the calls made to the media side and the state a page would see. InMeeting brings each test to
 * the point where the server's rtc:join has been handled. Commands and events are handled in the
 * background in the order they came, so a test can wait for the effect of the last one and then
 * rely on the earlier ones being done. Refused requests set a notice and leave the attempt
 * running.
 */
#include "support/call_world.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using nlohmann::json;
using zelt::testing::eventually;
using zelt::testing::ServerConnection;
using zelt::testing::World;
namespace moderation = zelt::call::moderation;

// A call that has joined and handled the server's join event.
struct InMeeting {
  World w;
  std::shared_ptr<ServerConnection> server;
  // prepare runs before start(), so its rules and answers already hold for the preconnect request
  // and the join. EXPECT is used below because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit InMeeting(std::function<void(World&)> prepare = {}) {
    if (prepare) prepare(w);
    w.start();
    server = w.connection(0);
    server->media_out(json::parse(R"({"method": "rtc:join", "join": {
      "participant": {"sid": "PA_me", "identity": "me-id", "name": "Анна"},
      "otherParticipants": [{"sid": "PA_b", "identity": "b-id", "name": "Борис"}]}})"));
    EXPECT_TRUE(eventually([&] { return w.call->snapshot()["status"] == "В встрече"; }));
  }
  // Waits until the server has received `count` envelopes of the event.
  std::vector<json> wait(const std::string& event, size_t count = 1) {
    // On a timeout the failure is recorded and whatever has arrived is returned, which may be
    // fewer than count. The list starts with the first envelope of the event, so a second one is
    // found at index 1.
    EXPECT_TRUE(eventually([&] { return server->received(event).size() >= count; })) << event;
    return server->received(event);
  }
  // The reader runs while the state is locked and returns its own json value, so the test holds
  // nothing of the state after the lock is gone.
  json state_of(const std::function<json(const zelt::call::State&)>& read) {
    std::lock_guard lock(w.call->state()->mutex);
    return read(w.call->state()->value);
  }
};

TEST(ChatCommand, TrimmedTextIsShownAtOnceAndSent) {
  InMeeting m;
  // Blank text is dropped. The next message goes through the same queue, so once it has arrived, a
  // count of one proves that nothing was sent for the blanks.
  m.w.call->send_chat("   ");
  m.w.call->send_chat(" hi ");
  auto sent = m.wait("send-chat-message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["payload"], (json{{"messageText", "hi"}}));
  auto [version, chat] = m.w.call->chat();
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0]["text"], "hi");
  EXPECT_TRUE(chat[0]["mine"].get<bool>());
  EXPECT_EQ(chat[0]["author"], "Анна");
  EXPECT_EQ(chat[0]["authorId"], "me-id");
  // The own message is already listed at version 1, before any echo from the server.
  EXPECT_EQ(version, 1u);

  // The server's echo completes the message instead of adding a second one,
  // under a new version: a page that re-reads the chat on a new version
  // learns the id.
  m.server->push("chat-message", {{"message", {{"id", "srv-9"}, {"text", "hi"}, {"participantId", "me-id"}}}});
  ASSERT_TRUE(eventually([&] { return m.w.call->chat().second[0]["id"] == "srv-9"; }));
  const auto [echoed_version, echoed] = m.w.call->chat();
  EXPECT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed_version, 2u);
  EXPECT_EQ(m.w.call->snapshot()["chatVersion"], 2);
}

TEST(ChatCommand, FailedSendKeepsTheMessageAndSetsTheNotice) {
  InMeeting m([](World& w) {
    // The server refuses the message after it has been shown. It is not taken back; the user
    // learns of the failure through the notice.
    w.rules["send-chat-message"] = [](const json& r) { return ServerConnection::error(r, "нельзя"); };
  });
  m.w.call->send_chat("не уйдёт");
  ASSERT_TRUE(eventually([&] { return m.w.call->snapshot()["notice"] == "Сообщение в чат не отправлено"; }));
  EXPECT_EQ(m.w.call->chat().second.size(), 1u);
}

TEST(ChatEvents, ReceivedMessagesAndRepeatedDeliveries) {
  InMeeting m;
  json message = {{"text", "от Бориса"}, {"participantId", "b-id"}, {"participantName", "Борис"}};
  // The message has no id, so the envelope's requestId takes its place. That is why the second
  // delivery of r-1 is recognised and not added again.
  m.server->pipe.push_json({{"event", "chat-message"}, {"requestId", "r-1"}, {"payload", {{"message", message}}}});
  m.server->pipe.push_json({{"event", "chat-message"}, {"requestId", "r-1"}, {"payload", {{"message", message}}}});
  m.server->push("chat-message", {{"message", {{"id", "m-2"}, {"text", "ещё"}}}});
  // Three pushes, two messages: the repeat does not raise the version. Since m-2 was pushed last,
  // both deliveries of r-1 have been handled by the time it reads 2.
  ASSERT_TRUE(eventually([&] { return m.w.call->chat().first == 2; }));
  auto chat = m.w.call->chat().second;
  EXPECT_EQ(chat[0]["id"], "r-1");
  EXPECT_FALSE(chat[0]["mine"].get<bool>());
  // m-2 names no participant, so the general word for a participant stands in for the author.
  EXPECT_EQ(chat[1]["author"], "Участник");
}

TEST(HandAndReaction, OwnAndOthers) {
  InMeeting m;
  m.w.call->raise_hand(true);
  EXPECT_EQ(m.wait("update-hand-status")[0]["payload"], (json{{"handUp", true}}));
  EXPECT_TRUE(m.w.call->snapshot()["me"]["hand"].get<bool>());
  m.w.call->raise_hand(false);
  EXPECT_EQ(m.wait("update-hand-status", 2)[1]["payload"], (json{{"handUp", false}}));
  EXPECT_FALSE(m.w.call->snapshot()["me"]["hand"].get<bool>());

  // Only the exact name THUMBS_UP passes. The lower-case form and CLAP are dropped before anything
  // is sent, and as they were posted first, the single envelope shows it.
  m.w.call->react("thumbs_up");
  m.w.call->react("CLAP");
  m.w.call->react("THUMBS_UP");
  auto reactions = m.wait("send-reaction");
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0]["payload"], (json{{"reaction", "THUMBS_UP"}}));
  EXPECT_TRUE(reactions[0]["requestId"].get<std::string>().starts_with("kimur-"));
  EXPECT_EQ(m.w.call->snapshot()["me"]["reaction"]["reaction"], "THUMBS_UP");

  m.server->push("hand-status-updated", {{"participantId", "b-id"}, {"handUp", true}});
  m.server->push("reaction", {{"participantId", "b-id"}, {"reaction", "FIRE"}});
  // The reaction was pushed after the raised hand, so waiting for it covers both.
  ASSERT_TRUE(eventually([&] { return m.w.call->snapshot()["participants"][0]["reaction"].is_object(); }));
  auto b = m.w.call->snapshot()["participants"][0];
  EXPECT_TRUE(b["hand"].get<bool>());
  EXPECT_EQ(b["reaction"]["reaction"], "FIRE");
}

TEST(Moderation, EveryActionSendsItsEnvelope) {
  // The two mutes travel as media messages inside a media-in envelope, the other actions as events
  // of their own.
  struct Case {
    zelt::call::Moderation action;
    std::string event;  // "media-in" for the two mutes
    json payload;
  } cases[] = {
      {moderation::Mute{"b-id"}, "media-in",
       json::parse(R"({"method":"rtc:moderator:tracks:mute","moderatorMuteTracksRequest":{"identity":"b-id","trackSources":["MICROPHONE"]}})")},
      {moderation::MuteAll{}, "media-in",
       json::parse(R"({"method":"rtc:moderator:tracks:mute:all","moderatorMuteAllTracksRequest":{"trackSources":["MICROPHONE"]}})")},
      {moderation::Kick{"b-id"}, "kick-participant", {{"participantId", "b-id"}}},
      {moderation::StopMeeting{}, "stop-meeting", json::object()},
      {moderation::LobbyAccept{"l-1"}, "accept-lobby-participant", {{"participantId", "l-1"}}},
      {moderation::LobbyReject{"l-1"}, "kick-lobby-participant", {{"participantId", "l-1"}}},
      {moderation::LobbyAcceptAll{}, "accept-all-lobby-participants", json::object()},
      {moderation::LobbyEnable{false}, "update-settings", {{"lobbyEnabled", false}}},
  };
  InMeeting m;
  // All actions run in one call. StopMeeting is the fourth of eight, so sending it must not end
  // the attempt by itself: the four after it still have to go out.
  for (const auto& c : cases) {
    // The count is taken before each action, because media-in is used twice and the first envelope
    // would otherwise satisfy the second wait.
    const size_t before = m.server->received(c.event).size();
    m.w.call->moderate(c.action);
    auto sent = m.wait(c.event, before + 1);
    EXPECT_EQ(sent.back()["payload"], c.payload) << zelt::call::debug_text(c.action);
    EXPECT_EQ(sent.back()["groupId"], "group-1");
  }
  // The successful LobbyEnable(false) switched the lobby off; MuteAll was noted.
  ASSERT_TRUE(eventually([&] { return !m.w.call->snapshot()["lobbyEnabled"].get<bool>(); }));
  auto calls = m.w.media_calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "note_mute_all"), calls.end());
  EXPECT_TRUE(m.w.call->snapshot()["notice"].is_null());
}

TEST(Moderation, RefusedActionKeepsTheLobbyFlagAndSetsTheNotice) {
  InMeeting m([](World& w) {
    w.rules["update-settings"] = [](const json& r) { return ServerConnection::error(r, {{"code", "FORBIDDEN"}}); };
  });
  // Shows that the lobby is on to begin with. Without this the check after the refusal would prove
  // nothing.
  ASSERT_TRUE(m.w.call->snapshot()["lobbyEnabled"].get<bool>());
  m.w.call->moderate(moderation::LobbyEnable{false});
  ASSERT_TRUE(eventually([&] {
    return m.w.call->snapshot()["notice"] == "Действие организатора не выполнено — нет прав или сервер отказал";
  }));
  // The flag follows the server's answer and not the wish, so after a refusal it still matches the
  // meeting.
  EXPECT_TRUE(m.w.call->snapshot()["lobbyEnabled"].get<bool>());
  EXPECT_EQ(m.w.call->snapshot()["status"], "В встрече");  // the attempt goes on
}

TEST(Volumes, ClampedStoredAndApplied) {
  InMeeting m;
  // Volumes are held between 0 and 2, so 3.5 becomes 2.0 and -1 becomes 0.0. Without an identity
  // the value is that of the whole meeting. NAN is ignored and leaves b-id at 2.0.
  m.w.call->set_volume("b-id", 3.5);
  m.w.call->set_volume(std::nullopt, 0.5);
  m.w.call->set_volume("b-id", NAN);
  m.w.call->set_volume("c-id", -1);
  m.w.call->set_volume("d-id", 1.25);
  ASSERT_TRUE(eventually([&] {
    // d-id was posted last, so with three entries in place all five commands have been handled.
    // c-id and d-id are stored although no such participant is in the meeting.
    return m.state_of([](const auto& s) { return json(s.volumes.size()); }) == 3;
  }));
  EXPECT_EQ(m.state_of([](const auto& s) { return json(s.volumes); }), (json{{"b-id", 2.0}, {"c-id", 0.0}, {"d-id", 1.25}}));
  auto snap = m.w.call->snapshot();
  EXPECT_EQ(snap["meetingVolume"], 0.5);
  EXPECT_EQ(snap["participants"][0]["volume"], 2.0);
  auto calls = m.w.media_calls();
  // Five commands, but the one with NAN is dropped before it reaches the media side.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply_volumes"), 4);
}

TEST(Pins, ReplacedAsAWholeAndVideoRenewed) {
  InMeeting m;
  m.w.call->set_pinned({"PA_b", "PA_x"});
  // The empty list clears the first one, as lists are not merged. PA_x is kept in its list
  // although nobody in the meeting has that sid.
  m.w.call->set_pinned({});
  ASSERT_TRUE(eventually([&] {
    auto calls = m.w.media_calls();
    // One video subscription from the join and one for each of the two lists.
    return std::count(calls.begin(), calls.end(), "subscribe_video") == 3;
  }));
  EXPECT_EQ(m.state_of([](const auto& s) { return json(s.pinned.size()); }), 0);
  // Each list was in place when its video subscription ran: the join's, then
  // the two lists in the order given.
  std::lock_guard lock(m.w.media->mutex);
  // The sets were noted at each subscription. If the pins were stored only after the video was
  // renewed, each list would turn up one step late.
  EXPECT_EQ(m.w.media->pinned,
            (std::vector<std::set<std::string>>{{}, {"PA_b", "PA_x"}, {}}));
}

TEST(MediaRouting, DeviceCommandsMediaMethodsAndLocalEvents) {
  InMeeting m;
  m.w.call->post(zelt::call::command::Mic{true});
  // The answer comes back through this one-time channel. It is shared, so that both the test and
  // the posted command can hold on to it.
  auto reply = std::make_shared<zelt::runtime::Oneshot<json>>();
  m.w.call->post(zelt::call::command::Devices{reply});
  EXPECT_EQ(zelt::testing::block_on(reply->receive()), (json{{"mics", {"m"}}}));
  m.w.call->select_device("mic", "dev-2");

  m.server->media_out({{"method", "rtc:offer"}, {"description", {{"sdp", "v=0"}}}});
  m.server->media_out({{"method", "rtc:track:subscription:allowed"}});
  m.server->media_out({{"method", "rtc:participants:update"},
                       {"update", {{"participants", {{{"sid", "PA_c"}, {"identity", "c"}, {"name", "Вера"}}}}}}});
  m.w.media->local_events.try_send("candidate");
  // Two conditions, because the local event and the server's messages come from different sources
  // and may be handled in either order. One audio subscription dates from the join, the second
  // comes from the messages above.
  ASSERT_TRUE(eventually([&] {
    auto calls = m.w.media_calls();
    return std::find(calls.begin(), calls.end(), "local candidate") != calls.end() &&
           std::count(calls.begin(), calls.end(), "subscribe_audio") == 2;
  }));
  auto calls = m.w.media_calls();
  for (const char* expected : {"command Mic", "command Devices", "command SelectDevice", "media rtc:offer"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
  }
  // This method is kept from the media side, unlike the offer, which is passed on.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "media rtc:track:subscription:allowed"), calls.end());
  // Борис from the join and Вера from the update: an update adds to the participants and does not
  // replace them.
  EXPECT_EQ(m.w.call->snapshot()["participants"].size(), 2u);

  // A failed connection ends the attempt and a new one starts.
  m.w.media->local_events.try_send("failed");
  m.w.connection(1);
  // A failed media connection is handled like a lost server connection, with one back-off sleep
  // and then a new attempt.
  EXPECT_EQ(m.w.sleeps().size(), 1u);
}

TEST(ConferenceEvents, LobbyPermissionsSpeakersAndWebinar) {
  InMeeting m([](World& w) {
    // Room type and role come from the preconnect answer, so they have to be set before the call
    // starts.
    w.service->default_answer["roomType"] = "WEBINAR";
    w.service->default_answer["participantRole"] = "VIEWER";
  });
  m.server->push("lobby-participants", {{"participants", {{{"participantId", "l-1"}, {"name", "Гость 1"}}}}});
  // No name is given, so the guest appears as "Гость". It is added after l-1, which came with the
  // full list.
  m.server->push("lobby-participant-joined", {{"participantId", "l-2"}});
  m.server->push("permissions-updated", {{"permissions", {{"canKickParticipant", true}}}});
  m.server->push("webinar-stream-started", {{"url", "https://stream/1"}});
  m.server->push("webinar-viewer-count", {{"count", 42}});
  m.server->media_out({{"method", "rtc:speakers:changed"}, {"speakersChanged", {{"speakers", {{{"sid", "PA_b"}}}}}}});
  m.server->push("something-new", {{"x", std::string(400, 'y')}});
  // Speakers are named by sid, here PA_b. The lobby, permission and webinar events were pushed
  // earlier, so they have been handled once the flag is set.
  ASSERT_TRUE(eventually([&] { return m.w.call->snapshot()["participants"][0]["speaking"] == true; }));
  auto snap = m.w.call->snapshot();
  EXPECT_EQ(snap["lobby"], json::parse(R"([{"id":"l-1","name":"Гость 1"},{"id":"l-2","name":"Гость"}])"));
  // The update named only the right to kick. The right to mute, given at the join, is still there,
  // so new permissions are merged into the old ones.
  EXPECT_EQ(snap["permissions"], json::parse(R"({"kick":true,"lobby":false,"mute":true,"stop":false})"));
  EXPECT_EQ(snap["webinar"], json::parse(R"({"status":"started","url":"https://stream/1","viewers":42})"));
}

}  // namespace
