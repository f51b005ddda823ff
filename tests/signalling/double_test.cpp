// The call engine's control plane against the service double: a real TLS
// WebSocket on loopback, the double's scripted rooms, replies and events.
#include "support/call_world.hpp"
#include "support/double_process.hpp"
#include "support/home_dir.hpp"
#include "support/test_pki.hpp"
#include "trust/trust.hpp"
#include "zelt/call/service_api.hpp"
#include "zelt/session/sessions.hpp"
#include "zelt/next/websocket.hpp"

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using zelt::testing::DoubleProcess;
using zelt::testing::eventually;
namespace moderation = zelt::call::moderation;

// Length of one protocol second in these tests. Waits counted in protocol seconds shrink by this
// factor: a ping timeout of 6 lasts 6 × 40 = 240 ms.
constexpr auto kSecond = std::chrono::milliseconds(40);

// Starts the service double with the signalling side, serving a certificate
// for `name` issued by `ca`.
std::unique_ptr<DoubleProcess> start_double(const zelt::testing::TempHome& home, const zelt::testing::TestCa& ca,
                                            const std::string& name) {
  const auto issued = ca.issue({name, {name}});
  // The folder is keyed by name alone, so a second double with the same name writes its
  // certificate and key to the same paths as the first.
  const auto dir = home.path() / ("double-" + name);
  std::filesystem::create_directories(dir);
  // Both files must exist before the process starts, because it gets their paths on its command
  // line.
  zelt::testing::write_private_file(dir / "server.pem", issued.cert_pem);
  zelt::testing::write_private_file(dir / "server.key", issued.key_pem);
  return std::make_unique<DoubleProcess>(
      zelt::testing::double_script("signalling_double.py"),
      std::vector<std::string>{"--cert", (dir / "server.pem").string(), "--key", (dir / "server.key").string(),
                               "--dir", dir.string()});
}

// Fixture that owns one running double and at most one call against it. The call runs beside the
// test body, so tests change the double through cmd() and then poll with eventually() instead of
// checking at once.
class Double : public ::testing::Test {
 protected:
  Double() {
    zelt::testing::write_private_file(home.path() / "ca.pem", ca.cert_pem());
    // Makes the fixture's own authority trusted before the first connection. Without it the TLS
    // handshake with the double would be refused, as RefusesAServerItCannotVerify shows for an
    // unknown authority.
    trust::add_test_anchors(home.path() / "ca.pem");
    double_process = start_double(home, ca, "zelt-stand.kimur.ru");
    port = double_process->hello()["port"];
  }

  // Ends the call before the members go away: the lambdas given to it in start() hold this
  // fixture's pointer and touch mutex, sleeps and ended. A test that never started a call, or
  // reset it, skips the wait.
  ~Double() override {
    if (call) {
      call->leave();
      eventually([&] { return final_status(); });
      // The status turns final a moment before the call task lets go of this
      // fixture's services: wait for its end too.
      eventually([&] { return ended && ended->get(); });
    }
  }

  // Accepts both endings, the user's own leave and a call that ended otherwise (eviction, a
  // refused preconnect), so the destructor need not know how the test finished.
  bool final_status() {
    const auto status = call->snapshot()["status"];
    return status == "Вы вышли из встречи" || status == "Отключено";
  }

  // The host must be the name the double's certificate was issued for, or the name check fails.
  // The port is whatever the double reported at its start.
  std::string origin() const { return "https://zelt-stand.kimur.ru:" + std::to_string(port); }

  // Starts a call with the real service client and the real socket, but with fake sessions,
  // shortened seconds and a sleep that takes no time. The call is also kept in the fixture so that
  // the destructor can end it.
  std::shared_ptr<zelt::call::Call> start(const std::string& room) {
    zelt::api::ZeltApi api(origin());
    api.set_token("bearer-token");
    zelt::call::Services s;
    s.service = zelt::call::service_client(api);
    s.sessions = sessions;
    s.connect = [](std::string url, std::string room_id) {
      return zelt::next::connect(std::move(url), std::move(room_id), kSecond);
    };
    // Notes the requested delay and finishes at once, so reconnecting does not slow the test and
    // the back-off can be checked by its values. The lock is needed because the call appends here
    // while the test may be reading.
    s.sleep = [this](std::chrono::seconds delay) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      sleeps.push_back(delay.count());
      co_return;
    };
    s.second = kSecond;
    zelt::call::StartOptions options;
    // Nothing is recorded here; the hook serves to get hold of the watch that turns true when the
    // call task has ended, which the destructor waits for.
    options.recording = [this](const std::filesystem::path&, const std::string&, const nlohmann::json&,
                               zelt::call::StateRef, std::shared_ptr<zelt::runtime::Watch<bool>> call_ended) {
      ended = std::move(call_ended);
    };
    call = zelt::call::start(std::move(s), {room, "секрет"}, "Встреча", "Анна", home.path() / "calls", nullptr,
                             std::move(options));
    return call;
  }

  json cmd(json command) { return double_process->command(command); }
  // Connections are numbered from 0 in the order they were opened, so after one reconnect the new
  // socket is 1. The default -1 is passed on as it is.
  json records(int conn = -1) { return cmd({{"cmd", "records"}, {"conn", conn}})["envelopes"]; }
  // Keeps the order of the records, so [0] is the earliest match. The list is empty if nothing has
  // arrived yet: wait for the envelope before indexing.
  std::vector<json> received(const std::string& event, int conn = -1) {
    std::vector<json> out;
    for (const auto& e : records(conn)) {
      if (e["event"] == event) out.push_back(e);
    }
    return out;
  }
  size_t connections() { return cmd({{"cmd", "state"}})["connections"]; }
  void push(const std::string& event, json payload, int conn = -1) {
    cmd({{"cmd", "push"}, {"conn", conn}, {"envelope", {{"event", event}, {"payload", payload}}}});
  }
  void media_out(json payload) { push("media-out", std::move(payload)); }
  // Polls until the status equals the text exactly; false means it did not appear in time.
  bool has_status(const std::string& text) {
    return eventually([&] { return call->snapshot()["status"] == text; });
  }
  // Plays the media server's join, which moves the call from waiting for media to being in the
  // meeting. The keys of extra are laid over the join object and win over equal ones. A failed
  // assertion leaves this helper, not the test that called it.
  void join_event(json others = json::array(), json extra = json::object()) {
    json join = {{"participant", {{"sid", "PA_me"}, {"identity", "me-id"}, {"name", "Анна"}}},
                 {"otherParticipants", others}};
    join.update(extra);
    media_out({{"method", "rtc:join"}, {"join", join}});
    ASSERT_TRUE(has_status("В встрече"));
  }
  std::vector<int64_t> recorded_sleeps() {
    std::lock_guard lock(mutex);
    return sleeps;
  }

  // Members are destroyed in reverse order, so the double goes before the temporary home that
  // holds its certificate files.
  zelt::testing::TempHome home;
  zelt::testing::TestCa ca{"Zelt Test Root"};
  std::unique_ptr<DoubleProcess> double_process;
  int port = 0;
  std::shared_ptr<zelt::testing::FakeSessions> sessions = std::make_shared<zelt::testing::FakeSessions>();
  std::shared_ptr<zelt::call::Call> call;
  // Stays null until the call hands its watch to the recording hook in start(), hence the null
  // check in the destructor.
  std::shared_ptr<zelt::runtime::Watch<bool>> ended;
  // Guards sleeps, which is written by the call and read by the test.
  std::mutex mutex;
  std::vector<int64_t> sleeps;
};

TEST_F(Double, JoinsAndLeaves) {
  cmd({{"cmd", "room"},
       {"id", "r-join"},
       {"title", "Планёрка"},
       {"history", {{{"id", "h1"}, {"text", "вчерашнее"}, {"createdAt", 1000}, {"participantId", "b-id"}}}}});
  start("r-join");
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  auto sent = records();
  // The first two envelopes are fixed: the join, then the chat history request, which carries the
  // group id. Others may already have followed.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0]["event"], "join");
  EXPECT_EQ(sent[0]["requestId"], "kimur-1");
  EXPECT_EQ(sent[0]["roomId"], "r-join");
  EXPECT_EQ(sent[0]["payload"]["password"], "секрет");
  EXPECT_EQ(sent[0]["payload"]["zeltToken"], "bearer-token");
  EXPECT_EQ(sent[1]["event"], "get-chat-messages");
  EXPECT_EQ(sent[1]["groupId"], "group-1");
  EXPECT_EQ(call->snapshot()["title"], "Планёрка");
  EXPECT_EQ(call->chat().second[0]["text"], "вчерашнее");
  // The session id that came with the join is stored by room, so that a later join can name it.
  EXPECT_EQ(sessions->read()["r-join"], "session-1");
  // The HTTP request that comes before the socket. It carries the password in its body and the
  // token in a header.
  auto preconnects = cmd({{"cmd", "state"}})["preconnects"];
  ASSERT_EQ(preconnects.size(), 1u);
  EXPECT_EQ(preconnects[0]["body"]["password"], "секрет");
  EXPECT_EQ(preconnects[0]["body"]["zeltNextMigration"]["demoRoomVersionSupport"], 2);
  EXPECT_EQ(preconnects[0]["headers"]["Authorization"], "Bearer bearer-token");
  EXPECT_EQ(preconnects[0]["headers"]["X-Zelt-AuthType"], "navri");
  EXPECT_EQ(preconnects[0]["headers"]["Content-Type"], "application/json");

  join_event();
  call->leave();
  ASSERT_TRUE(has_status("Вы вышли из встречи"));
  EXPECT_EQ(received("leave").size(), 1u);
  // The double sees the socket close a little after the call's status has changed, so this is
  // polled.
  EXPECT_TRUE(eventually([&] { return cmd({{"cmd", "state"}})["open"][0] == false; }));
}

TEST_F(Double, ParticipantsJoinLeaveAndChange) {
  start("r-people");
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  join_event(json::parse(R"([{"sid": "PA_b", "identity": "b-id", "name": "Борис", "joinedAt": "10",
    "tracks": [{"type": "AUDIO", "sid": "TR_b", "muted": false}]}])"));
  // The join also named the user, but the list counts the others alone.
  EXPECT_EQ(call->snapshot()["participants"].size(), 1u);

  // The update adds Вера and changes Борис in place, matched by sid. joinedAt comes as a number or
  // as a string and has to be compared as a number: 5 sorts before "10", while as text "10" would
  // come first.
  media_out(json::parse(R"({"method": "rtc:participants:update", "update": {"participants": [
    {"sid": "PA_c", "identity": "c-id", "name": "Вера", "joinedAt": 5},
    {"sid": "PA_b", "identity": "b-id", "name": "Борис Б.", "joinedAt": "10",
     "tracks": [{"type": "AUDIO", "sid": "TR_b", "muted": true},
                {"type": "VIDEO", "source": "CAMERA", "sid": "TR_bc"}]}]}})"));
  ASSERT_TRUE(eventually([&] { return call->snapshot()["participants"].size() == 2; }));
  auto people = call->snapshot()["participants"];
  EXPECT_EQ(people[0]["name"], "Вера");  // joined first
  EXPECT_EQ(people[1]["name"], "Борис Б.");
  EXPECT_TRUE(people[1]["muted"].get<bool>());
  EXPECT_TRUE(people[1]["camera"].get<bool>());

  // A disconnected participant is announced with little more than its sid, which must be enough to
  // remove it.
  media_out(json::parse(R"({"method": "rtc:participants:update", "update": {"participants": [
    {"sid": "PA_c", "state": "DISCONNECTED"}]}})"));
  ASSERT_TRUE(eventually([&] { return call->snapshot()["participants"].size() == 1; }));
  // These room events fill participant_info, keyed by participantId, and not the media server's
  // list checked above.
  push("participant-joined", {{"participantId", "d-id"}, {"name", "Дарья"}, {"role", "GUEST"}});
  push("participant-role-updated", {{"participantId", "d-id"}, {"role", "MODERATOR"}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(call->state()->mutex);
    auto& info = call->state()->value.participant_info;
    // The count comes first, so that looking up a missing key does not insert an empty entry into
    // the call's state.
    return info.count("d-id") && info["d-id"]["role"] == "MODERATOR";
  }));
}

TEST_F(Double, ChatSentEchoedReceivedAndHistory) {
  // The history is given newest first; the chat must show it oldest first.
  cmd({{"cmd", "room"},
       {"id", "r-chat"},
       {"history", {{{"id", "h2"}, {"text", "второе"}, {"createdAt", 2000}},
                    {{"id", "h1"}, {"text", "первое"}, {"createdAt", 1000}}}}});
  start("r-chat");
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  join_event();
  // The same text twice on purpose: an echo matched carelessly by text could complete one message
  // twice and leave the other without an id.
  call->send_chat("привет");
  call->send_chat("привет");
  ASSERT_TRUE(eventually([&] { return received("send-chat-message").size() == 2; }));
  // Both sends stay, each completed by its own echo.
  ASSERT_TRUE(eventually([&] {
    auto chat = call->chat().second;
    // Two messages from the history plus two sent. A sent message has an empty id until its echo
    // arrives.
    return chat.size() == 4 && chat[2]["id"] != "" && chat[3]["id"] != "";
  }));
  auto chat = call->chat().second;
  EXPECT_EQ(chat[0]["text"], "первое");
  EXPECT_EQ(chat[2]["text"], "привет");
  EXPECT_NE(chat[2]["id"], chat[3]["id"]);

  push("chat-message", {{"message", {{"id", "x1"}, {"text", "от Бориса"}, {"participantId", "b-id"}}}});
  ASSERT_TRUE(eventually([&] { return call->chat().second.size() == 5; }));
  EXPECT_FALSE(call->chat().second[4]["mine"].get<bool>());
}

TEST_F(Double, HandsReactionsAndEveryModerationEnvelope) {
  start("r-mod");
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  join_event(json::parse(R"([{"sid": "PA_b", "identity": "b-id", "name": "Борис"}])"));

  call->raise_hand(true);
  call->react("PARTY_POPPER");
  push("hand-statuses", {{"participants", {{{"participantId", "b-id"}, {"handUp", true}}}}});
  push("reaction", {{"participantId", "b-id"}, {"reaction", "FIRE"}});
  ASSERT_TRUE(eventually([&] {
    auto b = call->snapshot()["participants"][0];
    return b["hand"] == true && b["reaction"].is_object();
  }));
  // The double notes requests as they arrive, not when the state changes.
  ASSERT_TRUE(eventually([&] { return !received("update-hand-status").empty() && !received("send-reaction").empty(); }));
  EXPECT_EQ(received("update-hand-status")[0]["payload"], (json{{"handUp", true}}));
  EXPECT_EQ(received("send-reaction")[0]["payload"], (json{{"reaction", "PARTY_POPPER"}}));
  EXPECT_EQ(call->snapshot()["me"]["reaction"]["reaction"], "PARTY_POPPER");

  // Each action with the envelope it must travel in. Both mutes go through the media channel, so
  // they share media-in and are told apart by method below.
  const std::vector<std::pair<zelt::call::Moderation, std::string>> actions = {
      {moderation::Mute{"b-id"}, "media-in"},
      {moderation::MuteAll{}, "media-in"},
      {moderation::Kick{"b-id"}, "kick-participant"},
      {moderation::StopMeeting{}, "stop-meeting"},
      {moderation::LobbyAccept{"l-1"}, "accept-lobby-participant"},
      {moderation::LobbyReject{"l-2"}, "kick-lobby-participant"},
      {moderation::LobbyAcceptAll{}, "accept-all-lobby-participants"},
      {moderation::LobbyEnable{true}, "update-settings"},
  };
  for (const auto& [action, event] : actions) call->moderate(action);
  // The settings change is sent last on the same socket, so once it is noted the earlier envelopes
  // are there too.
  ASSERT_TRUE(eventually([&] { return received("update-settings").size() == 1; }));
  auto mutes = received("media-in");
  std::vector<json> moderator;
  for (const auto& m : mutes) {
    // media-in also carries the client's other media messages; the method prefix picks out the two
    // moderator requests.
    if (m["payload"]["method"].get<std::string>().starts_with("rtc:moderator")) moderator.push_back(m["payload"]);
  }
  ASSERT_EQ(moderator.size(), 2u);
  EXPECT_EQ(moderator[0]["moderatorMuteTracksRequest"]["identity"], "b-id");
  EXPECT_EQ(moderator[1]["method"], "rtc:moderator:tracks:mute:all");
  EXPECT_EQ(received("kick-participant")[0]["payload"], (json{{"participantId", "b-id"}}));
  EXPECT_EQ(received("stop-meeting")[0]["payload"], json::object());
  EXPECT_EQ(received("accept-lobby-participant")[0]["payload"], (json{{"participantId", "l-1"}}));
  EXPECT_EQ(received("kick-lobby-participant")[0]["payload"], (json{{"participantId", "l-2"}}));
  EXPECT_EQ(received("accept-all-lobby-participants").size(), 1u);
  EXPECT_EQ(received("update-settings")[0]["payload"], (json{{"lobbyEnabled", true}}));
  ASSERT_TRUE(eventually([&] { return call->snapshot()["lobbyEnabled"] == true; }));
}

TEST_F(Double, LobbyPermissionsAndWebinarViewer) {
  cmd({{"cmd", "room"}, {"id", "r-web"}, {"type", "WEBINAR"}, {"role", "VIEWER"},
       {"permissions", {{"canMuteParticipant", true}}}});
  start("r-web");
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  EXPECT_EQ(call->snapshot()["webinar"], json::parse(R"({"status":"waiting","url":null,"viewers":0})"));
  // An update names just the permissions that change. Mute came with the room and kick comes here,
  // so both must be true afterwards.
  push("permissions-updated", {{"permissions", {{"canKickParticipant", true}}}});
  push("lobby-participant-joined", {{"participantId", "l-1"}, {"name", "Гость А"}});
  // Without a name the entry must fall back to «Гость».
  push("lobby-participant-joined", {{"participantId", "l-2"}});
  push("lobby-participant-left", {{"participantId", "l-1"}});
  push("lobby-settings-updated", {{"settings", {{"lobbyEnabled", true}}}});
  push("webinar-stream-started", {{"url", "https://stream/live"}});
  push("webinar-viewer-count", {{"count", 7}});
  // The viewer count is pushed last, so seeing 7 means the events before it have been applied and
  // one snapshot can check them all.
  ASSERT_TRUE(eventually([&] { return call->snapshot()["webinar"]["viewers"] == 7; }));
  auto snap = call->snapshot();
  EXPECT_EQ(snap["permissions"], json::parse(R"({"kick":true,"lobby":false,"mute":true,"stop":false})"));
  EXPECT_EQ(snap["lobby"], json::parse(R"([{"id":"l-2","name":"Гость"}])"));
  EXPECT_TRUE(snap["lobbyEnabled"].get<bool>());
  EXPECT_EQ(snap["webinar"], json::parse(R"({"status":"started","url":"https://stream/live","viewers":7})"));
  push("webinar-stream-stopped", json::object());
  ASSERT_TRUE(eventually([&] { return call->snapshot()["webinar"]["status"] == "stopped"; }));
  EXPECT_TRUE(call->snapshot()["webinar"]["url"].is_null());
}

TEST_F(Double, EvictedEndsTheCallWithoutReconnecting) {
  start("r-evict");
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  push("evicted", json::object());
  ASSERT_TRUE(has_status("Отключено"));
  EXPECT_EQ(call->snapshot()["error"], "вас удалили из встречи");
  // One connection and no requested delay together show that no reconnect was tried, not merely
  // that none succeeded.
  EXPECT_EQ(connections(), 1u);
  EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(Double, ReconnectsAfterCloseDropAndSilenceWithThePreviousSession) {
  // Preconnect answers in order: 200 lets the first join through and 500 fails the first
  // reconnect. So the call waits 2 s, meets the 500, waits 4 s and gets in, which gives the delays
  // {2, 4}.
  cmd({{"cmd", "room"}, {"id", "r-re"}, {"statuses", {200, 500}}});
  start("r-re");
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  cmd({{"cmd", "close"}, {"conn", 0}, {"code", 1001}, {"reason", "restart"}});
  // The connection count is awaited before the status, because the status text is the same as
  // before the close and could match too early.
  ASSERT_TRUE(eventually([&] { return connections() == 2; }));
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  EXPECT_EQ(recorded_sleeps(), (std::vector<int64_t>{2, 4}));  // the 500 cost one more attempt
  EXPECT_EQ(received("join", 1)[0]["payload"]["sessionId"], "session-1");

  // Cuts the connection without a closing handshake; the call must treat it like a proper close
  // and join with the session of connection 1.
  cmd({{"cmd", "drop"}, {"conn", 1}});
  ASSERT_TRUE(eventually([&] { return connections() == 3; }));
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  EXPECT_EQ(received("join", 2)[0]["payload"]["sessionId"], "session-2");

  // A server that goes silent after setting a keep-alive: 2 and 6 protocol seconds.
  join_event(json::array(), {{"pingInterval", 2}, {"pingTimeout", 6}});
  // Waits until the client has sent media traffic on this connection, so that the silence begins
  // with the keep-alive already set up.
  ASSERT_TRUE(eventually([&] { return !received("media-in", 2).empty(); }));
  cmd({{"cmd", "silent"}, {"conn", 2}});
  ASSERT_TRUE(eventually([&] { return connections() == 4; }));
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
}

// Uses the start overload that takes no Services, so the session id goes through the program's
// real store, placed under the temporary home.
TEST_F(Double, TheProgramsCallKeepsItsSessionIdInTheStore) {
  zelt::sessions::init(home.path());
  // Saved before the call starts, because the first join must already send it. The id in the reply
  // then replaces it: "stored-session" becomes "session-1".
  zelt::sessions::save("r-prog", "stored-session");
  auto link = zelt::api::RoomLink::parse(origin() + "/r-prog?password=p1");
  ASSERT_TRUE(link) << link.error();
  zelt::api::ZeltApi api(origin());
  api.set_token("bearer-token");
  call = zelt::call::start(api, link.value(), "Встреча", "Анна", home.path() / "calls", nullptr);
  ASSERT_TRUE(has_status("Вошли, ждём медиа…"));
  auto join = received("join").at(0)["payload"];
  EXPECT_EQ(join["sessionId"], "stored-session");
  EXPECT_EQ(join["password"], "p1");
  EXPECT_EQ(zelt::sessions::read()["r-prog"], "session-1");
  call->leave();
  ASSERT_TRUE(has_status("Вы вышли из встречи"));
  // This call runs on the program's services, not on the fixture's.
  call.reset();
}

TEST_F(Double, PreconnectNotFoundIsFinal) {
  // Unlike the 500 in the reconnect test, a 404 on the first preconnect ends the call before any
  // socket is opened.
  cmd({{"cmd", "room"}, {"id", "r-404"}, {"statuses", {404}}});
  start("r-404");
  ASSERT_TRUE(has_status("Отключено"));
  const std::string error = call->snapshot()["error"];
  EXPECT_TRUE(error.starts_with("HTTP 404 Not Found (" + origin() + "/room/r-404/preconnect")) << error;
  // The error quotes the request, so the token in it must be masked.
  EXPECT_NE(error.find(R"("zeltToken":"***")"), std::string::npos) << error;
  EXPECT_EQ(connections(), 0u);
}

// The signalling client itself over the real socket.
class Signalling : public Double {
 protected:
  // Connects straight to the socket, with no Call and no preconnect. The result pairs the
  // connection, for requests, with the stream of messages that no request is waiting for.
  zelt::next::NextConnection::Opened open(const std::string& room) {
    const std::string url = "wss://zelt-stand.kimur.ru:" + std::to_string(port) + "/next?room=" + room;
    auto opened = zelt::testing::block_on(zelt::next::connect(url, room, kSecond));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return std::move(opened).value();
  }
};

TEST_F(Signalling, RequestIdsErrorRepliesLateRepliesAndClose) {
  auto [conn, events] = open("r-ws");
  auto joined = zelt::testing::block_on(conn->request("join", json::object()));
  ASSERT_TRUE(joined);
  EXPECT_EQ(records()[0]["requestId"], "kimur-1");

  // The rule replaces the double's answer to the next join, once. The client must report it as the
  // event name followed by the error's JSON.
  cmd({{"cmd", "rule"}, {"event", "join"}, {"error", {{"code", "FORBIDDEN"}}}, {"times", 1}});
  auto refused = zelt::testing::block_on(conn->request("join", json::object()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(join: {"code":"FORBIDDEN"})");

  // With no answer the request gives up by itself. The message speaks of 15 s, which at the test's
  // scale is 15 × 40 = 600 ms.
  cmd({{"cmd", "rule"}, {"event", "slow"}, {"silent", true}, {"times", 1}});
  auto slow = zelt::testing::block_on(conn->request("slow", std::nullopt));
  EXPECT_EQ(slow.error(), "slow: нет ответа за 15 с");
  const std::string slow_id = records().back()["requestId"];
  // The request has already given up, so its late reply has no waiter and must come out of the
  // event stream instead of being lost or taken for another request's answer.
  cmd({{"cmd", "push"}, {"envelope", {{"event", "slow-response"}, {"requestId", slow_id}}}});
  auto late = zelt::testing::block_on(events->receive());
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["requestId"], slow_id);

  cmd({{"cmd", "rule"}, {"event", "wait"}, {"silent", true}, {"times", 2}});
  auto a = zelt::testing::spawn_future(conn->request("wait", std::nullopt));
  auto b = zelt::testing::spawn_future(conn->request("wait", std::nullopt));
  // Both requests must have reached the double before the close, so that each is pending when the
  // connection ends.
  ASSERT_TRUE(eventually([&] { return received("wait").size() == 2; }));
  cmd({{"cmd", "close"}, {"code", 1000}});
  EXPECT_EQ(a.get().error(), "wait: соединение закрыто");
  EXPECT_EQ(b.get().error(), "wait: соединение закрыто");
  // An empty result marks the end of the stream after the close.
  EXPECT_EQ(zelt::testing::block_on(events->receive()), std::nullopt);
}

TEST_F(Signalling, RefusesAServerItCannotVerify) {
  // A certificate from an authority nobody trusts, and one for another name.
  zelt::testing::TestCa stranger{"Someone Else"};
  // Each round breaks one condition and keeps the other: first the right name from an unknown
  // authority, then the trusted authority with the wrong name.
  for (auto* server : {&stranger, &ca}) {
    auto other = start_double(home, *server, server == &ca ? "other.kimur.ru" : "zelt-stand.kimur.ru");
    const std::string url = "wss://zelt-stand.kimur.ru:" + std::to_string(other->hello()["port"].get<int>()) + "/next";
    auto opened = zelt::testing::block_on(zelt::next::connect(url, "r", kSecond));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().starts_with("WebSocket " + url + ": TLS")) << opened.error();
    // The refusal must come during the TLS handshake, so the double has no WebSocket connection to
    // count.
    EXPECT_EQ(other->command({{"cmd", "state"}})["connections"], 0);
  }
}

}  // namespace
