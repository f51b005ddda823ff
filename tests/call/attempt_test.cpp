/*
 * Runs a whole call against a fake world and checks it from outside, by its status text, the
 * envelopes the server received, the media calls and the back-off sleeps. An attempt makes a
 * preconnect request, opens a connection, sends the join and a chat history request, shows that it
 * waits for media, and counts as in the meeting once the server's rtc:join arrives. The call runs
 * alongside the test, so rules, scripts and stored sessions are set before start(), and results
 * are read after waiting for a condition. Some failures lead to a sleep and a new attempt on a new
 * connection, others end the call.
 */
#include "support/call_world.hpp"
#include "zelt/call/basics.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

using nlohmann::json;
using zelt::testing::eventually;
using zelt::testing::ServerConnection;
using zelt::testing::World;
using Answer = zelt::testing::FakeService::Answer;

std::string status(World& w) { return w.call->snapshot()["status"]; }

// The whole text has to match, including the ellipsis and the attempt number, and it has to be the
// current status at the moment of a check.
bool has_status(World& w, const std::string& text) {
  return eventually([&] { return status(w) == text; });
}

// The caller's fields are kept and the own participant is always written over them. The others are
// filled in only when the caller gave none, so rtc_join({{"pingInterval", 5}, {"pingTimeout",
// 15}}) yields both intervals, the own participant and Борис.
json rtc_join(json join = json::object()) {
  join["participant"] = {{"sid", "PA_me"}, {"identity", "me-id"}, {"name", "Анна С."}};
  if (!join.contains("otherParticipants")) {
    join["otherParticipants"] = json::parse(R"([{"sid": "PA_b", "identity": "b-id", "name": "Борис",
      "tracks": [{"type": "AUDIO", "sid": "TR_b"}]}])");
  }
  return {{"method", "rtc:join"}, {"join", join}};
}

// The status is passed twice, inside the text and as a number. The text is what a fatal failure
// later shows as the call's error, so the tests compare against the same wording.
Answer http_error(int status) {
  return Answer(zelt::call::ServiceError{"HTTP " + std::to_string(status) + " (https://zelt/room/r/preconnect)", status});
}

TEST(Attempt, JoinsFollowsTheJoinEventAndLeaves) {
  World w;
  // Has to be in the store before start(), because the first join already carries it as its
  // sessionId.
  w.sessions->stored["room-1"] = "stored-session";
  w.start();
  auto server = w.connection(0);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));

  auto pre = w.service->requests().at(0);
  EXPECT_EQ(pre.first, "room-1");
  // The body is compared as text. The json type keeps object keys sorted, so the expected string
  // lists them alphabetically and not in the order they were set.
  EXPECT_EQ(pre.second.dump(),
            R"({"password":"pw","zeltNextMigration":{"b2bBaseRoomSupport":true,"demoRoomBaseSupport":true,)"
            R"("demoRoomVersionSupport":2,"mediaWithoutAutoSubscribeSupport":true,"quonclassRoomSupport":false,)"
            R"("sdkRoomSupport":true,"webinarSpeakerSupport":true,"webinarViewerSupport":true}})");

  auto sent = server->received();
  // Guards the two index accesses below. More envelopes may follow, so the count is a lower bound.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0]["requestId"], "kimur-1");
  EXPECT_EQ(sent[0]["roomId"], "room-1");
  EXPECT_EQ(sent[0]["payload"], json::parse(R"({"isSilent":false,"participantName":"Анна","password":"pw",
    "sessionId":"stored-session","supportedFeatures":{},"zeltToken":"bearer-1"})"));
  // The join goes out without a group, while the history request after it already names group-1.
  EXPECT_FALSE(sent[0].contains("groupId"));
  EXPECT_EQ(sent[1]["event"], "get-chat-messages");
  EXPECT_EQ(sent[1]["payload"], json::parse(R"({"pageKey":null,"limit":100})"));
  EXPECT_EQ(sent[1]["groupId"], "group-1");
  // The join sent the stored session, and afterwards the store holds session-1 in its place. A
  // later attempt rejoins with the new one.
  EXPECT_EQ(w.sessions->read()["room-1"], "session-1");

  {
    // The state is shared with the running call, so it is read under its mutex. The inner scope
    // gives the lock back before the test waits for the call to change the state again.
    std::lock_guard lock(w.call->state()->mutex);
    const auto& s = w.call->state()->value;
    EXPECT_EQ(s.title, "Планёрка");
    EXPECT_EQ(s.identity, "me-id");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(s.permissions, (json{{"canMuteParticipant", true}}));
    EXPECT_TRUE(s.lobby_enabled);
    EXPECT_EQ(s.participant_info.count("b-id"), 1u);
    EXPECT_EQ(s.participant_info.count("me-id"), 1u);
  }

  server->media_out(rtc_join());
  ASSERT_TRUE(has_status(w, "В встрече"));
  auto snap = w.call->snapshot();
  // The join request said "Анна", the media join says "Анна С.", so this shows that the name from
  // rtc:join wins.
  EXPECT_EQ(snap["me"]["name"], "Анна С.");
  EXPECT_GT(snap["startedAt"].get<int64_t>(), 0);
  // The own participant is not listed here, although participant_info above holds both identities.
  ASSERT_EQ(snap["participants"].size(), 1u);
  EXPECT_EQ(snap["participants"][0]["name"], "Борис");
  auto calls = w.media_calls();
  // The full list in order: setup comes first, both subscriptions run before "joined", and nothing
  // else reaches the media side during a plain join.
  EXPECT_EQ(calls, (std::vector<std::string>{"setup", "subscribe_audio", "subscribe_video", "joined"}));

  w.call->leave();
  ASSERT_TRUE(has_status(w, "Вы вышли из встречи"));
  EXPECT_EQ(server->received("leave").size(), 1u);
  EXPECT_EQ(w.media_calls().back(), "leave");
  EXPECT_TRUE(w.call->snapshot()["error"].is_null());
  // Leaving is no failure: there is no error text and no back-off sleep, so no second attempt was
  // begun.
  EXPECT_TRUE(w.sleeps().empty());
}

TEST(Attempt, ChatHistoryIsAddedInTimeOrder) {
  World w;
  // Message x has no text and is to be dropped. Messages 2 and 3 share the time 2000, so they show
  // what happens to equal times.
  w.rules["get-chat-messages"] = [](const json& r) {
    return ServerConnection::reply(r, json::parse(R"({"messages": [
      {"id": "2", "text": "второе", "createdAt": 2000, "participantId": "b-id"},
      {"id": "1", "text": "первое", "createdAt": 1000, "participantId": "me-id"},
      {"id": "x", "createdAt": 500},
      {"id": "3", "text": "третье", "createdAt": 2000}]})"));
  };
  w.start();
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  auto [version, chat] = w.call->chat();
  // The version rises by one for each message added. Four came in and x was dropped, which gives
  // 3.
  EXPECT_EQ(version, 3u);
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_EQ(chat[0]["text"], "первое");
  // The message counts as own because its participantId equals the identity me-id.
  EXPECT_TRUE(chat[0]["mine"].get<bool>());
  EXPECT_EQ(chat[1]["text"], "второе");
  // With equal times the order of arrival decides: 3 came after 2 and stays after it.
  EXPECT_EQ(chat[2]["text"], "третье");
}

TEST(Attempt, FailedHistoryLetsTheAttemptGoOn) {
  World w;
  w.rules["get-chat-messages"] = [](const json&) { return std::nullopt; };  // never answered
  w.start();
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  EXPECT_TRUE(w.call->chat().second.empty());
}

TEST(Reconnection, BacksOffTwoFourEightTenTenAndRejoinsWithThePreviousSession) {
  World w;
  // Five scripted answers: one success for the first attempt, then four failures. The sixth
  // request is past the end of the script and gets an answer that lets the call join again.
  w.service->script({Answer(zelt::outcome::success(w.service->default_answer)), http_error(500), http_error(500),
                     http_error(500), http_error(500)});
  w.start();
  auto first = w.connection(0);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  first->pipe.push_end();  // the server closes the connection

  // The connection is fetched before the status is checked, because the first attempt showed the
  // same text and could satisfy the check on its own.
  auto second = w.connection(1);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  auto sleeps = w.sleeps();
  // One sleep follows the closed connection and one follows each of the four HTTP 500 answers, 1 +
  // 4 = 5.
  ASSERT_EQ(sleeps.size(), 5u);
  // Each pair is the length in protocol seconds and the status shown meanwhile. The delay doubles
  // from 2 to 8, and the next step, 16, is cut to 10. The first retry shows no attempt number.
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {2, "Переподключаемся…"},
      {4, "Переподключаемся… (попытка 2)"},
      {8, "Переподключаемся… (попытка 3)"},
      {10, "Переподключаемся… (попытка 4)"},
      {10, "Переподключаемся… (попытка 5)"},
  };
  EXPECT_EQ(sleeps, expected);
  auto join = second->received("join").at(0);
  // The session comes from the first attempt's join, since nothing was stored before the start.
  EXPECT_EQ(join["payload"]["sessionId"], "session-1");
  EXPECT_EQ(join["requestId"], "kimur-1");  // a new connection counts from 1 again
}

TEST(Reconnection, FatalAndRetryablePreconnectFailures) {
  // A status of 0 is retried just like 500, while 403 and 404 end the call.
  struct Case {
    int status;
    bool fatal;
  } cases[] = {{403, true}, {404, true}, {500, false}, {0, false}};
  for (const auto& c : cases) {
    World w;
    w.service->script({http_error(c.status)});
    w.start();
    if (c.fatal) {
      ASSERT_TRUE(has_status(w, "Отключено")) << c.status;
      EXPECT_EQ(w.call->snapshot()["error"], "HTTP " + std::to_string(c.status) + " (https://zelt/room/r/preconnect)");
      EXPECT_TRUE(w.sleeps().empty());
      // The preconnect failed for good, so no signalling connection was opened at all.
      EXPECT_EQ(w.connection_count(), 0u);
    } else {
      // Index 0 although this is the second attempt: the first one failed before it got as far as
      // a connection.
      w.connection(0);
      ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…")) << c.status;
      EXPECT_EQ(w.sleeps().size(), 1u);
    }
  }
}

TEST(Reconnection, AnswerWithoutConnectorIsTheOldServerAndIsRetried) {
  World w;
  // The request succeeds, but its answer has no connectorUrl. That is a failure of the attempt and
  // not of the request, and it is retried.
  w.service->script({Answer(zelt::outcome::success(json{{"data", {{"roomTitle", "Старая"}}}}))});
  // Starts before the call does, so that the reason for the first failure is not missed. By the
  // time the second attempt has joined, the status no longer tells why the first one ended.
  testing::internal::CaptureStderr();
  w.start();
  w.connection(0);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("звонок прервался (встреча на старом сервере (Jitsi) — пока не поддерживается), "
                     "переподключение, попытка 1"),
            std::string::npos)
      << log;
}

TEST(Reconnection, SignallingOutsideTheOrganisationOrWithoutTlsIsRefused) {
  // Each address breaks one rule: no TLS, the domain only at the front of a longer host, the
  // domain's letters without a dot before them, and a scheme that is not a WebSocket one.
  for (const char* url : {"ws://zelt-stand.kimur.ru/next", "wss://kimur.ru.evil.example/next",
                          "wss://evilkimur.ru/next", "https://zelt.kimur.ru/next"}) {
    World w;
    // Changed before start(), so the first preconnect answer already carries the address. The
    // refusal is final: the call ends instead of trying again.
    w.service->default_answer["connectorUrl"] = url;
    w.start();
    ASSERT_TRUE(has_status(w, "Отключено")) << url;
    EXPECT_EQ(w.connection_count(), 0u) << url;
  }
  // A port, a path and a query do not matter, and neither does the case of the host. The bare
  // domain is accepted as well as a host below it.
  EXPECT_TRUE(zelt::call::is_trusted_signalling_url("wss://next.kimur.ru:8443/ws?x=1"));
  EXPECT_TRUE(zelt::call::is_trusted_signalling_url("wss://KIMUR.RU/ws"));
}

TEST(Reconnection, JoinErrorsAreFatalByTheirCodeOnly) {
  // The code may sit in an object or be the whole payload, as in "BANNED". The last case has
  // FORBIDDEN in its message only, and since its code is TEMPORARY it is retried.
  struct Case {
    json payload;
    bool fatal;
  } cases[] = {
      {{{"code", "KICKED"}, {"message", "вы удалены"}}, true},
      {{{"code", "NOT_FOUND"}}, true},
      {"BANNED", true},
      {{{"code", "TEMPORARY"}, {"message", "FORBIDDEN by a busy node"}}, false},
  };
  for (const auto& c : cases) {
    World w;
    int joins = 0;
    // Only the first join is refused. A call that retries gets a normal answer the second time, so
    // the two outcomes can be told apart.
    w.rules["join"] = [&, payload = c.payload](const json& r) {
      return ++joins == 1 ? ServerConnection::error(r, payload) : ServerConnection::reply(r, zelt::testing::join_answer("s"));
    };
    w.start();
    if (c.fatal) {
      ASSERT_TRUE(has_status(w, "Отключено")) << c.payload;
      // The payload is shown as dumped JSON, so the plain string keeps its quotes: join: "BANNED".
      EXPECT_EQ(w.call->snapshot()["error"], "join: " + c.payload.dump());
    } else {
      // Index 1, unlike after a failed preconnect: the refused join had already used connection 0.
      w.connection(1);
      ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…")) << c.payload;
    }
  }
}

TEST(Reconnection, StopDuringTheBackOffEndsAtOnce) {
  World w;
  // A held sleep is recorded but does not end until release_sleeps(). Nothing releases it here, so
  // the call can only end if leave() breaks into the sleep.
  w.hold_sleeps();
  w.start();
  w.connection(0)->pipe.push_end();
  // Waits until the call is really in its back-off. A leave() posted earlier would test a
  // different path.
  ASSERT_TRUE(eventually([&] { return w.sleeps().size() == 1; }));
  w.call->leave();
  ASSERT_TRUE(has_status(w, "Вы вышли из встречи"));
  EXPECT_TRUE(w.call->snapshot()["error"].is_null());
  // The broken sleep is not followed by another attempt.
  EXPECT_EQ(w.connection_count(), 1u);
}

TEST(Reconnection, CommandsPostedDuringTheBackOffRunInOrderNextTime) {
  World w;
  w.hold_sleeps();
  w.start();
  // Lets the first attempt finish its join and history, so that the commands below can only belong
  // to the second one.
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  w.connection(0)->pipe.push_end();
  ASSERT_TRUE(eventually([&] { return w.sleeps().size() == 1; }));
  w.call->send_chat("  первое  ");
  w.call->raise_hand(true);
  w.call->react("FIRE");
  w.call->moderate(zelt::call::moderation::Kick{"b-id"});
  w.release_sleeps();
  auto second = w.connection(1);
  // Six envelopes: the join, the history request and the four commands. The commands come after
  // both requests of the new attempt, in the order they were posted.
  ASSERT_TRUE(eventually([&] { return second->received().size() >= 6; }));
  std::vector<std::string> events;
  for (const auto& e : second->received()) events.push_back(e["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"join", "get-chat-messages", "send-chat-message", "update-hand-status",
                                              "send-reaction", "kick-participant"}));
  EXPECT_EQ(second->received("send-chat-message")[0]["payload"], (json{{"messageText", "первое"}}));
}

TEST(Reconnection, StopDuringTheJoinOrTheHistoryDoesNotWaitForItButSaysLeave) {
  // A request the server never answers; the user leaves meanwhile.
  for (const char* pending : {"join", "get-chat-messages"}) {
    SCOPED_TRACE(pending);
    World w;
    w.rules[pending] = [](const json&) { return std::nullopt; };
    w.start();
    auto server = w.connection(0);
    // Without this wait leave() could arrive before the request is sent, and nothing would be
    // pending.
    ASSERT_TRUE(eventually([&] { return !server->received(pending).empty(); }));
    w.call->leave();
    ASSERT_TRUE(has_status(w, "Вы вышли из встречи"));
    EXPECT_TRUE(w.call->snapshot()["error"].is_null());
    // The server, which may already have seated the participant, hears that
    // it left, after the join.
    ASSERT_TRUE(eventually([&] { return server->received("leave").size() == 1; }));
    const auto sent = server->received();
    EXPECT_EQ(sent.front()["event"], "join");
    EXPECT_EQ(sent.back()["event"], "leave");
  }
}

TEST(Reconnection, EvictedEndsTheCallWithoutReconnecting) {
  World w;
  w.start();
  auto server = w.connection(0);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  // The connection stays open. The event alone ends the call, where a closed connection would lead
  // to a new attempt.
  server->push("evicted", json::object());
  ASSERT_TRUE(has_status(w, "Отключено"));
  EXPECT_EQ(w.call->snapshot()["error"], "вас удалили из встречи");
  EXPECT_TRUE(w.sleeps().empty());
  EXPECT_EQ(w.connection_count(), 1u);
  // Commands after the end are dropped without harm; the final state stays.
  w.call->send_chat("после");
  EXPECT_EQ(status(w), "Отключено");
}

TEST(Reconnection, CameraAndScreenWishesAreReplayedAfterTheNextJoin) {
  World w;
  w.start();
  auto first = w.connection(0);
  first->media_out(rtc_join());
  ASSERT_TRUE(has_status(w, "В встрече"));
  w.call->set_camera(true);
  w.call->share_screen("screen-1");
  // Both commands must have reached the media side before the connection ends, otherwise they
  // would be new commands and not replayed wishes.
  ASSERT_TRUE(eventually([&] { return w.media->commands.size() == 2; }));
  first->pipe.push_end();
  auto second = w.connection(1);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  // The replay hangs on the second rtc:join. Entries 0 and 1 are the original commands, 2 and 3
  // their replay, camera before screen.
  second->media_out(rtc_join());
  ASSERT_TRUE(eventually([&] { return w.media->commands.size() == 4; }));
  std::lock_guard lock(w.media->mutex);
  ASSERT_TRUE(std::holds_alternative<zelt::call::command::Camera>(w.media->commands[2]));
  EXPECT_TRUE(std::get<zelt::call::command::Camera>(w.media->commands[2]).on);
  EXPECT_EQ(std::get<zelt::call::command::ShareScreen>(w.media->commands[3]).wish, "screen-1");
}

TEST(KeepAlive, PingsAtTheServersIntervalAndGivesUpOnSilence) {
  World w;
  w.start();
  auto server = w.connection(0);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  testing::internal::CaptureStderr();
  // 5 and 15 protocol seconds are 200 and 600 ms in this world.
  server->media_out(rtc_join({{"pingInterval", 5}, {"pingTimeout", 15}}));
  ASSERT_TRUE(eventually([&] { return !server->media("rtc:ping").empty(); }));
  const int64_t sent_at = zelt::call::now_ms();
  // The timestamp is set 40 ms into the past, so the round trip worked out from this pong is at
  // least 40 ms. The next pings report it as rtt.
  server->media_out({{"method", "rtc:pong"}, {"pong_resp", {{"lastPingTimestamp", sent_at - 40}}}});
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : server->media("rtc:ping")) {
      if (p["payload"]["ping_req"]["rtt"].get<int64_t>() >= 40) return true;
    }
    return false;
  }));
  // Then the server goes silent: the attempt ends and a new one starts.
  ASSERT_TRUE(eventually([&] { return w.sleeps().size() == 1; }));
  const std::string log = testing::internal::GetCapturedStderr();
  std::smatch m;
  // The log gives the silence in protocol seconds, so 600 ms of real time reads as 15. The match
  // refers into the log string, which therefore has to stay alive.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("сервер не отвечает (\\d+) с")));
  EXPECT_GE(std::stoi(m[1]), 15);
}

TEST(KeepAlive, FramesThatReachNoEventKeepNothingAlive) {
  World w;
  w.start();
  auto server = w.connection(0);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  testing::internal::CaptureStderr();
  server->media_out(rtc_join({{"pingInterval", 5}, {"pingTimeout", 15}}));
  ASSERT_TRUE(has_status(w, "В встрече"));
  // The socket stays busy, but with frames the reader drops: no event
  // reaches the attempt, so the server counts as silent (600 ms here).
  bool ended = false;
  // At most 200 rounds of 15 ms, about 3 s, against a limit of 600 ms. The loop ends early once a
  // sleep shows that the attempt is over.
  for (int i = 0; i < 200 && !ended; ++i) {
    server->pipe.push_text("не JSON");
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    ended = !w.sleeps().empty();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_NE(log.find("сервер не отвечает"), std::string::npos);
}

// Only whole numbers above zero count. Values over 300 are cut to 300, while 0, -4, 2.5 and the
// string "5" give no value, as if the server had sent none.
TEST(KeepAlive, ServerSecondsAreClampedToASaneRange) {
  struct Case {
    json value;
    std::optional<int64_t> seconds;
  } cases[] = {{5, 5}, {1, 1}, {300, 300}, {301, 300}, {1000000000000LL, 300}, {0, std::nullopt},
               {-4, std::nullopt}, {2.5, std::nullopt}, {"5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(zelt::call::server_seconds(c.value), c.seconds) << c.value;
}

}  // namespace

namespace {

TEST(KeepAlive, WithoutAPingIntervalNothingIsSentAndSilenceIsNoError) {
  World w;
  w.start();
  auto server = w.connection(0);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  server->media_out(rtc_join());
  ASSERT_TRUE(has_status(w, "В встрече"));
  // 35 protocol seconds, beyond the default silence limit of 30.
  std::this_thread::sleep_for(std::chrono::milliseconds(1400));
  // At 40 ms per protocol second the pause lasts 35 seconds, yet there is neither a ping nor a
  // second connection. The silence limit applies only when the server asked for pings.
  EXPECT_TRUE(server->media("rtc:ping").empty());
  EXPECT_EQ(status(w), "В встрече");
  EXPECT_EQ(w.connection_count(), 1u);
}

TEST(KeepAlive, AnyServerEventKeepsTheAttemptAlive) {
  // The silence limit is 600 ms: a slow machine does not end the attempt
  // between two events.
  World w;
  w.start();
  auto server = w.connection(0);
  ASSERT_TRUE(has_status(w, "Вошли, ждём медиа…"));
  server->media_out(rtc_join({{"pingInterval", 5}, {"pingTimeout", 15}}));
  ASSERT_TRUE(has_status(w, "В встрече"));
  // Events, never a pong, for four times the silence limit.
  for (int i = 0; i < 80; ++i) {
    // The event has nothing to do with pings, which is the point: it still resets the silence. The
    // loop lasts at least 80 × 15 = 1200 ms, longer than the limit of 600 ms.
    server->push("webinar-viewer-count", {{"count", i}});
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  EXPECT_EQ(w.connection_count(), 1u);
  EXPECT_TRUE(w.sleeps().empty());
  // Pings keep going out every 200 ms although none is answered. Missing pongs alone do not end
  // the attempt.
  EXPECT_FALSE(server->media("rtc:ping").empty());
}

}  // namespace
