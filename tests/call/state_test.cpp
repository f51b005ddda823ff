/*
 * Checks the rules that keep the participant list in State correct: how raw participant entries
 * are read and merged, who is hidden as technical, how long a reaction is shown, and what a
 * reconnect clears. The inputs are literal JSON or directly filled structs, and times are passed
 * in, so nothing waits on a clock. Updates are keyed by sid and change the existing entry in
 * place, which is why the first test applies two in a row to the same State.
 */
#include "zelt/call/conference.hpp"
#include "zelt/call/state.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using zelt::call::Participant;
using zelt::call::State;
using zelt::call::update_participants;

TEST(UpdateParticipants, ReadsTracksKindAndJoinTime) {
  State s;
  // joinedAt may be text or a number. Text must be a number as a whole: "17x" gives 0, not 17,
  // while "-12" is accepted. Tracks that are not an array are ignored, and the entry without a sid
  // is skipped, so five entries give four participants.
  update_participants(s, json::parse(R"([
    {"sid": "PA_1", "identity": "u1", "name": "Анна", "kind": "STANDARD", "joinedAt": "1700",
     "tracks": [{"type": "AUDIO", "sid": "TR_a", "muted": false},
                {"type": "VIDEO", "source": "CAMERA", "sid": "TR_c", "muted": true},
                {"type": "VIDEO", "source": "SCREEN_SHARE", "sid": "TR_s"}]},
    {"sid": "PA_2", "joinedAt": 1700},
    {"sid": "PA_3", "joinedAt": "17x"},
    {"sid": "PA_4", "joinedAt": "-12", "tracks": "none"},
    {"identity": "no-sid"}
  ])"));
  // Checked before the lookups below, because operator[] would silently create a missing
  // participant.
  ASSERT_EQ(s.participants.size(), 4u);
  const Participant& a = s.participants["PA_1"];
  EXPECT_EQ(a.identity, "u1");
  EXPECT_EQ(a.audio_sid, "TR_a");
  EXPECT_FALSE(a.muted);
  EXPECT_FALSE(a.camera);  // muted camera: off, but its sid is known
  EXPECT_EQ(a.camera_sid, "TR_c");
  // The screen track has no "muted" member, which counts as on.
  EXPECT_TRUE(a.screen);
  EXPECT_EQ(a.screen_sid, "TR_s");
  EXPECT_EQ(a.joined_at, 1700);
  const Participant& b = s.participants["PA_2"];
  EXPECT_EQ(b.joined_at, 1700);
  // No audio track at all is reported as muted.
  EXPECT_TRUE(b.muted);
  EXPECT_FALSE(b.camera);
  EXPECT_FALSE(b.audio_sid);
  EXPECT_EQ(s.participants["PA_3"].joined_at, 0);
  EXPECT_EQ(s.participants["PA_4"].joined_at, -12);

  // Level, receiving and speaking survive an update; DISCONNECTED removes.
  s.participants["PA_2"].level = 0.5f;
  s.participants["PA_2"].speaking = true;
  // PA_1 still lists a track, but the disconnected state wins and the entry goes.
  update_participants(s, json::parse(R"([{"sid": "PA_2", "name": "Б"},
    {"sid": "PA_1", "state": "DISCONNECTED", "tracks": [{"type": "AUDIO", "sid": "TR_a"}]}])"));
  EXPECT_EQ(s.participants.count("PA_1"), 0u);
  EXPECT_EQ(s.participants["PA_2"].level, 0.5f);
  EXPECT_TRUE(s.participants["PA_2"].speaking);
  EXPECT_EQ(s.participants["PA_2"].name, "Б");
}

TEST(IsTechnical, BotsAndTechnicalKindsAreHidden) {
  State s;
  // A kind of "" or STANDARD decides nothing by itself, so the name and the identity are examined;
  // EGRESS hides a participant whatever the name. In these rows "bot" matches in either letter
  // case unless a letter follows it: "Robot" is hidden, "Bottle" is not.
  struct Case {
    const char* kind;
    const char* name;
    const char* identity;
    bool hidden;
  } cases[] = {
      {"", "Анна", "a", false},        {"STANDARD", "RecordBot", "a", true},
      {"", "ЗАПИСЬ-BOT-1", "a", true}, {"", "", "helper-bot", true},
      {"EGRESS", "Анна", "a", true},   {"", "Robot", "x", true},
      {"", "Bottle", "x", false},
  };
  for (const auto& c : cases) {
    Participant p;
    p.kind = c.kind;
    p.name = c.name;
    p.identity = c.identity;
    EXPECT_EQ(zelt::call::is_technical(s, p), c.hidden) << c.name;
  }
  // A participant the service knows is a person, whatever its name.
  s.participant_info["bot-person"] = json::object();
  Participant known;
  known.name = "Chatbot";
  known.identity = "bot-person";
  EXPECT_FALSE(zelt::call::is_technical(s, known));
  // A technical kind outweighs even a known identity.
  known.kind = "AGENT";
  EXPECT_TRUE(zelt::call::is_technical(s, known));
}

TEST(RecentReaction, ShownFor3999MsNotFor4000) {
  // The latest reaction of the asked identity is taken, so u gives the one from 2000 and v's newer
  // one plays no part. It is shown at 5999 and gone at 6000.
  std::vector<zelt::call::Reaction> reactions = {{"u", "FIRE", 1000}, {"u", "RED_HEART", 2000}, {"v", "FIRE", 2500}};
  EXPECT_EQ(zelt::call::recent_reaction(reactions, "u", 2000 + 3999), (json{{"reaction", "RED_HEART"}, {"at", 2000}}));
  EXPECT_TRUE(zelt::call::recent_reaction(reactions, "u", 2000 + 4000).is_null());
  EXPECT_TRUE(zelt::call::recent_reaction(reactions, "w", 2000).is_null());
}

TEST(Reconnect, StatusTextsAndWhatIsCleared) {
  zelt::call::SharedState shared;
  shared.value.participants["PA_1"] = Participant{};
  shared.value.own_sid = "PA_me";
  shared.value.camera = shared.value.sharing = true;
  shared.value.mic = true;
  // Raised hands are the one thing set here that must survive the reset.
  shared.value.hands.insert("u");
  zelt::call::reset_for_reconnect(shared, 1);
  EXPECT_EQ(shared.value.status, "Переподключаемся…");
  EXPECT_TRUE(shared.value.participants.empty());
  EXPECT_FALSE(shared.value.own_sid);
  EXPECT_FALSE(shared.value.camera || shared.value.sharing);
  EXPECT_FALSE(shared.value.mic);
  EXPECT_EQ(shared.value.hands.size(), 1u);
  // The attempt number appears in the text for the third attempt but not for the first.
  zelt::call::reset_for_reconnect(shared, 3);
  EXPECT_EQ(shared.value.status, "Переподключаемся… (попытка 3)");
}

}  // namespace

