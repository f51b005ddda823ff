/*
 * Feeds hand-built service and media-server messages into a fresh State and checks which fields
 * change. Conference events go through apply_event, which returns whether it recognised the event,
 * so a known event with an unusable payload still returns true and leaves its field as it was.
 * Join, speaker and participant messages have entry points of their own and arrive with their
 * outer wrapper key. The last tests go the other way, turning moderation actions into outgoing
 * messages, and pin the reaction names and the fatal-error marker. Within a test the steps build
 * on each other, so their order matters.
 */
#include "zelt/call/basics.hpp"
#include "zelt/call/conference.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using zelt::call::State;
namespace conference = zelt::call::conference;

json envelope(const std::string& event, json payload) { return {{"event", event}, {"payload", std::move(payload)}}; }

// Requires the event to be recognised, even when the payload is malformed on purpose. The ASSERT
// returns from this helper only, so the calling test runs on after a failure.
void apply(State& s, const std::string& event, json payload) {
  ASSERT_TRUE(conference::apply_event(s, event, envelope(event, std::move(payload)))) << event;
}

TEST(ConferenceEvents, ChatMessageTakesTheRequestIdWhenItHasNoId) {
  State s;
  s.identity = "me";
  // Built by hand because envelope() has no place for requestId, which sits beside the payload and
  // not inside it.
  json e = {{"event", "chat-message"},
            {"requestId", "req-5"},
            {"payload", {{"message", {{"text", "hi"}, {"participantId", "b"}, {"createdAt", 10}}}}}};
  conference::apply_event(s, "chat-message", e);
  conference::apply_event(s, "chat-message", e);  // delivered twice
  ASSERT_EQ(s.chat.size(), 1u);
  EXPECT_EQ(s.chat[0].id, "req-5");
  // The version counts stored messages, not deliveries: the duplicate is matched by its id and
  // leaves it at 1.
  EXPECT_EQ(s.chat_version, 1u);
  apply(s, "chat-message", {{"message", "not an object"}});
  EXPECT_EQ(s.chat.size(), 1u);
}

TEST(ConferenceEvents, ReactionsPruneTheOldOnes) {
  State s;
  // The event carries no time, so the real clock decides what is old. Ages of 5000 and 100 ms lie
  // far enough from the limit for a slow run not to change the result. The new reaction goes to
  // the end, giving b, then c.
  s.reactions.push_back({"a", "FIRE", zelt::call::now_ms() - 5000});
  s.reactions.push_back({"b", "FIRE", zelt::call::now_ms() - 100});
  apply(s, "reaction", {{"participantId", "c"}, {"reaction", "RED_HEART"}});
  ASSERT_EQ(s.reactions.size(), 2u);
  EXPECT_EQ(s.reactions[0].identity, "b");
  EXPECT_EQ(s.reactions[1].name, "RED_HEART");
  // Without a reaction name nothing is appended.
  apply(s, "reaction", {{"participantId", "c"}});
  EXPECT_EQ(s.reactions.size(), 2u);
}

TEST(ConferenceEvents, Hands) {
  State s;
  // The full list replaces the set. Only a boolean true raises a hand, so the string "yes" leaves
  // c out.
  apply(s, "hand-statuses",
        json::parse(R"({"participants":[{"participantId":"a","handUp":true},{"participantId":"b","handUp":false},
                     {"participantId":"c","handUp":"yes"}]})"));
  EXPECT_EQ(s.hands, (std::set<std::string>{"a"}));
  apply(s, "hand-status-updated", {{"participantId", "b"}, {"handUp", true}});
  // A missing handUp counts as lowered, which takes a out of the set.
  apply(s, "hand-status-updated", {{"participantId", "a"}});
  EXPECT_EQ(s.hands, (std::set<std::string>{"b"}));
  // A full list without participants means that no hand is up.
  apply(s, "hand-statuses", json::object());
  EXPECT_TRUE(s.hands.empty());
}

TEST(ConferenceEvents, PermissionsAreMergedMemberByMember) {
  State s;
  s.permissions = {{"canMuteParticipant", true}};
  apply(s, "permissions-updated", {{"permissions", {{"canKickParticipant", true}}}});
  EXPECT_EQ(s.permissions, (json{{"canMuteParticipant", true}, {"canKickParticipant", true}}));
  apply(s, "permissions-updated", {{"canMuteParticipant", false}});  // the payload itself
  EXPECT_EQ(s.permissions, (json{{"canMuteParticipant", false}, {"canKickParticipant", true}}));
  // Merging into null must start a new object; the earlier members are gone and only the new one
  // remains.
  s.permissions = nullptr;
  apply(s, "permissions-updated", {{"permissions", {{"canStopMeeting", true}}}});
  EXPECT_EQ(s.permissions, (json{{"canStopMeeting", true}}));
}

TEST(ConferenceEvents, LobbySettingsAndLobbyList) {
  State s;
  // The string "yes" is not a boolean, so the flag keeps its default of false.
  apply(s, "settings-updated", {{"lobbyEnabled", "yes"}});
  EXPECT_FALSE(s.lobby_enabled);
  // The same setting is also read one level down, under "settings".
  apply(s, "lobby-settings-updated", {{"settings", {{"lobbyEnabled", true}}}});
  EXPECT_TRUE(s.lobby_enabled);

  // The entry without an id is dropped, since later events find people by id. The one without a
  // name gets the placeholder, so three entries give two.
  apply(s, "lobby-participants",
        json::parse(R"({"participants":[{"participantId":"a","name":"Анна"},{"name":"без id"},{"participantId":"b"}]})"));
  ASSERT_EQ(s.lobby.size(), 2u);
  EXPECT_EQ(s.lobby[1].name, "Гость");
  // Joining again replaces the entry instead of doubling it: a moves behind b, and its name falls
  // back to the placeholder because this event has none.
  apply(s, "lobby-participant-joined", {{"participantId", "a"}});
  ASSERT_EQ(s.lobby.size(), 2u);
  EXPECT_EQ(s.lobby[1].id, "a");
  EXPECT_EQ(s.lobby[1].name, "Гость");
  apply(s, "lobby-participant-name-updated", {{"participantId", "a"}, {"participantName", "Аня"}});
  EXPECT_EQ(s.lobby[1].name, "Аня");
  apply(s, "lobby-participant-left", {{"participantId", "b"}});
  ASSERT_EQ(s.lobby.size(), 1u);
  EXPECT_EQ(s.lobby[0].id, "a");
}

TEST(ConferenceEvents, ParticipantInformation) {
  State s;
  apply(s, "participant-joined", {{"participantId", "p"}, {"name", "Анна"}, {"role", "GUEST"}});
  // Information is merged per participant: the role is overwritten, the name from the join stays,
  // and a null userName is not stored.
  apply(s, "participant-role-updated", {{"participantId", "p"}, {"role", "MODERATOR"}, {"userName", nullptr}});
  // An update for an unknown id creates its entry. When both keys are present, participantName
  // wins and is stored as "name".
  apply(s, "participant-name-updated", {{"participantId", "q"}, {"name", "a"}, {"participantName", "b"}});
  EXPECT_EQ(s.participant_info["p"], (json{{"participantId", "p"}, {"name", "Анна"}, {"role", "MODERATOR"}}));
  EXPECT_EQ(s.participant_info["q"], (json{{"participantId", "q"}, {"name", "b"}}));
}

TEST(ConferenceEvents, WebinarStreamAndViewers) {
  State s;
  apply(s, "webinar-stream-started", {{"url", "https://v/1"}});
  EXPECT_EQ(s.webinar_status, "started");
  EXPECT_EQ(s.webinar_url, "https://v/1");
  // An error keeps the address, while a stop clears it.
  apply(s, "webinar-stream-error", json::object());
  EXPECT_EQ(s.webinar_status, "error");
  EXPECT_EQ(s.webinar_url, "https://v/1");
  apply(s, "webinar-stream-stopped", json::object());
  EXPECT_EQ(s.webinar_status, "stopped");
  EXPECT_FALSE(s.webinar_url);
  apply(s, "webinar-viewer-count", {{"count", 12}});
  // Negative and fractional counts are ignored, so the 12 from the first event stands.
  apply(s, "webinar-viewer-count", {{"count", -1}});
  apply(s, "webinar-viewer-count", {{"count", 1.5}});
  EXPECT_EQ(s.webinar_viewers, 12u);
}

TEST(ConferenceEvents, UnknownEventsChangeNothing) {
  State s;
  // Called directly because apply() insists on true.
  EXPECT_FALSE(conference::apply_event(s, "something-new", envelope("something-new", {{"a", 1}})));
  EXPECT_FALSE(conference::is_state_event("evicted"));
}

TEST(MediaOut, JoinSpeakersAndParticipantUpdates) {
  State s;
  // The own participant supplies own_sid but is not added to participants, hence two entries and
  // not three.
  conference::apply_rtc_join(
      s,
      json::parse(R"({"join":{"participant":{"sid":"PA_me","identity":"me"},
        "otherParticipants":[{"sid":"PA_1","identity":"a"},{"sid":"PA_2","identity":"b"}]}})"),
      "Отображаемое", 777);
  EXPECT_EQ(s.own_sid, "PA_me");
  EXPECT_EQ(s.name, "Отображаемое");
  EXPECT_EQ(s.joined_ms, 777);
  EXPECT_EQ(s.participants.size(), 2u);

  // Set beforehand so that the explicit "active": false has something to clear. PA_1 has no
  // "active" member, which counts as speaking.
  s.participants["PA_2"].speaking = true;
  conference::apply_speakers(s, json::parse(R"({"speakersChanged":{"speakers":[{"sid":"PA_1"},{"sid":"PA_2","active":false}]}})"));
  EXPECT_TRUE(s.participants["PA_1"].speaking);
  EXPECT_FALSE(s.participants["PA_2"].speaking);

  conference::apply_participants_update(s, json::parse(R"({"update":{"participants":[{"sid":"PA_2","state":"DISCONNECTED"}]}})"));
  EXPECT_EQ(s.participants.count("PA_2"), 0u);
}

TEST(Commands, ModerationMessages) {
  using namespace zelt::call::moderation;
  using Kind = conference::Outgoing::Kind;
  // One action with the message expected from it. Media messages have an empty event and name
  // their method inside the payload; requests name the event, and those without arguments have no
  // payload at all, not an empty object. The debug text is checked too and labels the failing row.
  struct Case {
    zelt::call::Moderation action;
    Kind kind;
    std::string event;
    std::optional<json> payload;
    std::string debug;
  } cases[] = {
      {Mute{"u1"}, Kind::Media, "",
       json::parse(R"({"method":"rtc:moderator:tracks:mute","moderatorMuteTracksRequest":{"identity":"u1","trackSources":["MICROPHONE"]}})"),
       "Mute(\"u1\")"},
      {MuteAll{}, Kind::Media, "",
       json::parse(R"({"method":"rtc:moderator:tracks:mute:all","moderatorMuteAllTracksRequest":{"trackSources":["MICROPHONE"]}})"),
       "MuteAll"},
      {Kick{"p"}, Kind::Request, "kick-participant", json{{"participantId", "p"}}, "Kick(\"p\")"},
      {StopMeeting{}, Kind::Request, "stop-meeting", std::nullopt, "StopMeeting"},
      {LobbyAccept{"p"}, Kind::Request, "accept-lobby-participant", json{{"participantId", "p"}}, "LobbyAccept(\"p\")"},
      {LobbyReject{"p"}, Kind::Request, "kick-lobby-participant", json{{"participantId", "p"}}, "LobbyReject(\"p\")"},
      {LobbyAcceptAll{}, Kind::Request, "accept-all-lobby-participants", std::nullopt, "LobbyAcceptAll"},
      {LobbyEnable{true}, Kind::Request, "update-settings", json{{"lobbyEnabled", true}}, "LobbyEnable(true)"},
  };
  for (const auto& c : cases) {
    auto out = conference::moderation_message(c.action);
    EXPECT_EQ(out.kind, c.kind) << c.debug;
    EXPECT_EQ(out.event, c.event) << c.debug;
    EXPECT_EQ(out.payload, c.payload) << c.debug;
    EXPECT_EQ(zelt::call::debug_text(c.action), c.debug);
  }
}

TEST(Commands, ReactionNames) {
  EXPECT_TRUE(zelt::call::is_reaction("THUMBS_UP"));
  EXPECT_TRUE(zelt::call::is_reaction("FACE_WITH_TEARS_OF_JOY"));
  // Names are matched exactly, including letter case.
  EXPECT_FALSE(zelt::call::is_reaction("thumbs_up"));
  EXPECT_FALSE(zelt::call::is_reaction("CLAP"));
  EXPECT_EQ(std::size(zelt::call::kReactions), 12u);
}

TEST(Fatal, MarkerIsSevenBytesAndStripsRepeated) {
  // Marked twice on purpose: stripping has to give back the plain text even when an already marked
  // error is marked again.
  const std::string marked = zelt::call::fatal(zelt::call::fatal("вас удалили из встречи"));
  // The length is passed explicitly because the marker starts with a zero byte; without it the
  // string would end there and be empty. One zero byte plus the six characters of "fatal:" make
  // seven.
  EXPECT_EQ(marked.substr(0, 7), std::string("\0fatal:", 7));
  EXPECT_TRUE(zelt::call::is_fatal(marked));
  EXPECT_EQ(zelt::call::strip_fatal(marked), "вас удалили из встречи");
  EXPECT_FALSE(zelt::call::is_fatal("fatal: no zero byte"));
}

}  // namespace
