// The room registry, the calendar registry and the page items the meetings
// window builds from the service's lists and the calendar answer.
#include "zelt/meetings/rooms.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelt::meetings {
namespace {

using nlohmann::json;

// Both lists end up in one map keyed by room id, although they name their fields differently:
// history uses roomId, userRoomPassword and meetingTitle, own rooms use room, password and
// roomTitle. A later entry replaces the earlier pair whole; it doesn't just fill in the fields it
// has.
TEST(RoomRegistry, OwnRoomsWinOverHistoryAndLaterOverEarlier) {
  // r2 comes twice, and its second entry has no password, so "h2" is lost and the result is no
  // password with the title "Ретро 2". Entries whose id is a number or missing are dropped. r3
  // stays, because a null password reads as none and a numeric title as an empty one.
  const auto history = json::parse(R"([
    {"roomId": "r1", "userRoomPassword": "from-history", "meetingTitle": "Планёрка"},
    {"roomId": "r2", "userRoomPassword": "h2", "meetingTitle": "Ретро"},
    {"roomId": 17, "meetingTitle": "no text id"},
    {"meetingTitle": "no id"},
    {"roomId": "r3", "userRoomPassword": null, "meetingTitle": 5},
    {"roomId": "r2", "meetingTitle": "Ретро 2"}
  ])");
  // r1 is also in the history and must come out with "own" and "Моя комната". The null id and the
  // bare string are skipped without spoiling the entries around them.
  const auto rooms = json::parse(R"([
    {"room": "r1", "password": "own", "roomTitle": "Моя комната"},
    {"room": "r4", "roomTitle": "Без пароля"},
    {"room": null, "roomTitle": "no id"},
    "not an object"
  ])");
  const RoomMap expected = {
      {"r1", {"own", "Моя комната"}},
      {"r2", {std::nullopt, "Ретро 2"}},
      {"r3", {std::nullopt, ""}},
      {"r4", {std::nullopt, "Без пароля"}},
  };
  EXPECT_EQ(build_rooms(history, rooms), expected);
  // An own room without a password has none, even when the history had one.
  EXPECT_EQ(build_rooms(json::parse(R"([{"roomId": "r", "userRoomPassword": "h"}])"),
                        json::parse(R"([{"room": "r", "roomTitle": "T"}])")),
            (RoomMap{{"r", {std::nullopt, "T"}}}));
  // An object or null where a list is expected counts as an empty list, not as a failure.
  EXPECT_TRUE(build_rooms(json::object(), nullptr).empty());

  replace_rooms(expected);
  EXPECT_EQ(find_room("r1"), (RoomInfo{"own", "Моя комната"}));
  EXPECT_FALSE(find_room("r9"));
  // Replacing swaps the whole registry and merges nothing, so an empty map makes r1 unknown again.
  // It also leaves no rooms behind for later tests in the same process.
  replace_rooms({});
  EXPECT_FALSE(find_room("r1"));
}

TEST(PageItems, OwnRoomsAndPastMeetings) {
  struct Case {
    const char* element;
    const char* item;
  };
  // The title is the first text among roomTitle and roomSettings.title: "Своя" beats "Из
  // настроек", r2 falls back to the settings, and the numbers 4 and 5 are both refused, giving
  // null. Other values pass unconverted, so autoRecord stays 1 and roomId stays 3. Absent fields
  // must appear as null, since a missing key would not compare equal.
  const Case rooms[] = {
      {R"({"room": "r1", "roomTitle": "Своя", "roomType": "PERMANENT", "password": "p",
           "roomState": {"roomSettings": {"title": "Из настроек", "guestEnabled": true, "lobbyEnabled": false,
                                          "serverVideoRecordAutoStartEnabled": 1}}})",
       R"({"autoRecord": 1, "guestEnabled": true, "lobbyEnabled": false, "roomId": "r1", "roomType": "PERMANENT",
           "title": "Своя"})"},
      {R"({"room": "r2", "roomState": {"roomSettings": {"title": "Из настроек"}}})",
       R"({"autoRecord": null, "guestEnabled": null, "lobbyEnabled": null, "roomId": "r2", "roomType": null,
           "title": "Из настроек"})"},
      {R"({"room": 3, "roomTitle": 4, "roomState": {"roomSettings": {"title": 5}}})",
       R"({"autoRecord": null, "guestEnabled": null, "lobbyEnabled": null, "roomId": 3, "roomType": null,
           "title": null})"},
      {R"("text")",
       R"({"autoRecord": null, "guestEnabled": null, "lobbyEnabled": null, "roomId": null, "roomType": null,
           "title": null})"},
  };
  for (const auto& c : rooms) EXPECT_EQ(room(json::parse(c.element)), json::parse(c.item)) << c.element;

  // The role is lowered from "OWNER" to "owner", and a role that is not text, such as 7, becomes
  // null. The start time stays the same number.
  const Case meetings[] = {
      {R"({"meetingId": "m1", "roomId": "r1", "meetingTitle": "Планёрка", "meetingStartedAt": 1700000000000,
           "meetingStoppedAt": null, "roomOwnerName": "Аня", "role": "OWNER", "roomType": "PERMANENT",
           "userRoomPassword": "secret"})",
       R"({"meetingId": "m1", "owner": "Аня", "role": "owner", "roomId": "r1", "roomType": "PERMANENT",
           "startedAt": 1700000000000, "stoppedAt": null, "title": "Планёрка"})"},
      {R"({"role": 7})",
       R"({"meetingId": null, "owner": null, "role": null, "roomId": null, "roomType": null, "startedAt": null,
           "stoppedAt": null, "title": null})"},
  };
  for (const auto& c : meetings) EXPECT_EQ(meeting(json::parse(c.element)), json::parse(c.item)) << c.element;
  // No password travels to the page.
  EXPECT_EQ(meeting(json::parse(meetings[0].element)).dump().find("secret"), std::string::npos);
  // Just four keys reach the page: id and location are dropped, while the absent end and zelt are
  // filled with null.
  EXPECT_EQ(calendar_item(json::parse(R"({"id": "x", "subject": "S", "start": "a", "location": "L"})")),
            json::parse(R"({"end": null, "start": "a", "subject": "S", "zelt": null})"));
}

// The steps below build on each other: each answer is applied to what the previous ones left in
// the registry, so their order matters.
TEST(CalendarRegistry, LaterEntriesOfARoomWinAndErrorsTouchNothing) {
  remember_calendar(json::parse(R"({"meetings": [
    {"id": "1", "subject": "Первая", "start": "s1", "end": "e1", "zelt": "zelt://join?roomId=cal-a"},
    {"id": "2", "subject": "Без ссылки", "start": "s2", "end": "e2"},
    {"id": "3", "subject": "Вторая", "start": "s3", "zelt": "zelt://join?roomId=cal-a"},
    {"id": "4", "subject": "Другая", "start": "s4", "end": "e4", "zelt": "https://zelt.kimur.ru/cal-b"},
    {"id": "5", "subject": "Не ссылка", "zelt": "no link at all"}
  ]})"));
  EXPECT_EQ(calendar_entry("cal-a"), json::parse(R"({"end": null, "id": "3", "start": "s3", "subject": "Вторая"})"));
  EXPECT_EQ(calendar_entry("cal-b")["id"], "4");
  EXPECT_TRUE(calendar_entry("cal-none").is_null());

  // An answer with an error leaves the registry as it was, meetings or not.
  remember_calendar(json::parse(R"({"error": "EWS: HTTP 500", "meetings": [
    {"id": "9", "subject": "Новая", "zelt": "zelt://join?roomId=cal-a"}]})"));
  EXPECT_EQ(calendar_entry("cal-a")["id"], "3");
  // "error": null is no error; rooms missing from a newer answer stay.
  remember_calendar(json::parse(R"({"error": null, "meetings": [
    {"id": "10", "subject": "Новая", "zelt": "zelt://join?roomId=cal-a"}]})"));
  EXPECT_EQ(calendar_entry("cal-a")["id"], "10");
  EXPECT_EQ(calendar_entry("cal-b")["id"], "4");
  // The room's pair moved to the end.
  const auto all = calendar_snapshot();
  // A lower bound is enough, because the registry is not emptied first and may hold other rooms.
  // The check must stop the test here, as back() on an empty list is undefined.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.back().first, "cal-a");
  // Answers that are no object, or without a list, change nothing.
  remember_calendar(json::array({1, 2}));
  remember_calendar(json::parse(R"({"meetings": {"zelt": "zelt://join?roomId=cal-a"}})"));
  // The snapshot taken before both calls must match in order as well as content. A single meeting
  // object under "meetings" is not read as a list of one, even with a valid link.
  EXPECT_EQ(calendar_snapshot(), all);
}

}  // namespace
}  // namespace zelt::meetings
