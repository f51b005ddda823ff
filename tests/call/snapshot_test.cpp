/*
 * Compares the complete JSON text of a snapshot with a stored one, once for a call in progress and
 * once before the join. Each test fills a State directly, without events, and passes it to
 * snapshot_of with an aspect-ratio lookup and a fixed time, so the result does not depend on the
 * clock. Comparing the whole text means that an added, renamed or retyped field fails the test
 * until the expected string is updated.
 */
#include "zelt/call/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using nlohmann::json;
using zelt::call::Participant;
using zelt::call::State;

// Ten seconds after the joined_ms used below; the reaction ages are counted back from it.
constexpr int64_t kNow = 1700000010000;

// The aspect-ratio lookup handed to snapshot_of, keyed by track sid. No value means that the
// track's shape is unknown.
std::optional<double> registry(const std::string& id) {
  if (id == "TR_bc") return 1.778;
  if (id == "TR_cc") return 1.333;
  return std::nullopt;
}

TEST(Snapshot, GoldenTextOfACallInProgress) {
  State s;
  s.title = "Планёрка";
  s.status = "В встрече";
  s.notice = "Сообщение в чат не отправлено";
  s.folder = "/tmp/call-1";
  s.joined_ms = 1700000000000;
  s.chat_version = 3;
  // Only a boolean true grants a permission, so the string leaves "kick" false.
  s.permissions = {{"canMuteParticipant", true}, {"canKickParticipant", "yes"}};
  s.lobby = {{"l1", "Гость"}};
  s.lobby_enabled = true;
  s.identity = "me";
  s.name = "Я";
  s.mic = true;
  s.camera = true;
  s.hands = {"me", "b"};
  // The participant under this sid is shown as "me", which takes its level from there, and is left
  // out of the participant list.
  s.own_sid = "PA_me";
  // Keyed by identity; people without an entry come out at 1.0.
  s.volumes = {{"b", 0.5}};
  // One millisecond apart around the limit: at 3999 ms b's reaction is still shown, with
  // 1700000006001 as its time, and at 4000 ms anna's is null.
  s.reactions = {{"b", "FIRE", kNow - 3999}, {"anna", "RED_HEART", kNow - 4000}};

  Participant me;
  me.identity = "me";
  me.level = 0.5f;
  s.participants["PA_me"] = me;

  Participant b;
  b.identity = "b";
  b.name = "Борис";
  b.joined_at = 100;
  // With muted left at its default b comes out unmuted, whereas anna, who has no audio track
  // either, comes out muted.
  b.audio_sid = "TR_ba";
  b.camera = true;
  b.camera_sid = "TR_bc";
  b.level = 0.25f;
  b.speaking = true;
  b.receiving = true;
  s.participants["PA_b"] = b;

  Participant a;  // no name: listed under its identity, sorted before named ones
  a.identity = "anna";
  a.joined_at = 100;
  // JSON has no NaN, so the level is written as null.
  a.level = NAN;
  s.participants["PA_a"] = a;

  Participant c;
  c.identity = "c";
  c.name = "Вера";
  // The earlier join time puts c first (50 before 100). Anna and b both joined at 100, so the name
  // decides between them.
  c.joined_at = 50;
  c.audio_sid = "TR_ca";
  c.muted = true;
  c.screen = true;
  c.screen_sid = "TR_cs";
  // The camera is off, so "video" is null, yet the aspect ratio is still looked up by the known
  // sid and gives 1.333.
  c.camera_sid = "TR_cc";
  s.participants["PA_c"] = c;

  // Counts as technical because of its name and must not appear in the expected list.
  Participant bot;
  bot.identity = "rec";
  bot.name = "RecBot";
  s.participants["PA_bot"] = bot;

  // The library's default object type sorts its keys, so a new field belongs at its alphabetical
  // place here.
  const std::string expected =
      R"({"chatVersion":3,"error":null,"folder":"/tmp/call-1","lobby":[{"id":"l1","name":"Гость"}],)"
      R"("lobbyEnabled":true,"me":{"camera":true,"cameraAvailable":true,"hand":true,"identity":"me",)"
      R"("level":0.5,"mic":true,"name":"Я","reaction":null,"screenAvailable":true,"sharing":false,)"
      R"("video":"local-camera","videoAspect":1.7777777777777777},"meetingVolume":1.0,"nativeVideo":true,)"
      R"("notice":"Сообщение в чат не отправлено","participants":[)"
      R"({"camera":false,"hand":false,"id":"PA_c","identity":"c","level":0.0,"muted":true,"name":"Вера",)"
      R"("reaction":null,"receiving":false,"screen":true,"screenVideo":null,"speaking":false,"video":null,)"
      R"("videoAspect":1.333,"volume":1.0},)"
      R"({"camera":false,"hand":false,"id":"PA_a","identity":"anna","level":null,"muted":true,"name":"anna",)"
      R"("reaction":null,"receiving":false,"screen":false,"screenVideo":null,"speaking":false,"video":null,)"
      R"("videoAspect":null,"volume":1.0},)"
      R"({"camera":true,"hand":true,"id":"PA_b","identity":"b","level":0.25,"muted":false,"name":"Борис",)"
      R"("reaction":{"at":1700000006001,"reaction":"FIRE"},"receiving":true,"screen":false,"screenVideo":null,)"
      R"("speaking":true,"video":"TR_bc","videoAspect":1.778,"volume":0.5}],)"
      R"("permissions":{"kick":false,"lobby":false,"mute":true,"stop":false},"startedAt":1700000000000,)"
      R"("status":"В встрече","title":"Планёрка","videoSocket":null,"webinar":null})";
  EXPECT_EQ(zelt::call::snapshot_of(s, registry, kNow).dump(), expected);
}

TEST(Snapshot, GoldenTextBeforeTheJoin) {
  State s;
  s.title = "Встреча";
  // Makes "webinar" an object; in the test above, where it is not set, the member is null.
  s.webinar_viewer = true;
  s.webinar_status = "waiting";
  // Infinity cannot be written in JSON either and becomes null.
  s.meeting_volume = INFINITY;
  s.participants["PA_x"].name = "Икс";  // no own sid yet: every person is listed
  const std::string expected =
      R"({"chatVersion":0,"error":null,"folder":null,"lobby":[],"lobbyEnabled":false,)"
      R"("me":{"camera":false,"cameraAvailable":false,"hand":false,"identity":"","level":0.0,"mic":null,)"
      R"("name":"","reaction":null,"screenAvailable":false,"sharing":false,"video":null,)"
      R"("videoAspect":1.7777777777777777},"meetingVolume":null,"nativeVideo":true,"notice":null,)"
      R"("participants":[{"camera":false,"hand":false,"id":"PA_x","identity":"","level":0.0,"muted":true,)"
      R"("name":"Икс","reaction":null,"receiving":false,"screen":false,"screenVideo":null,"speaking":false,)"
      R"("video":null,"videoAspect":null,"volume":1.0}],)"
      R"("permissions":{"kick":false,"lobby":false,"mute":false,"stop":false},"startedAt":0,)"
      R"("status":"Подключаемся…","title":"Встреча","videoSocket":null,)"
      R"("webinar":{"status":"waiting","url":null,"viewers":0}})";
  // No lookup is given here; the own picture still has its 16:9 default.
  EXPECT_EQ(zelt::call::snapshot_of(s, {}, kNow).dump(), expected);
}

}  // namespace
