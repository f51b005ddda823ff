// The agenda's logic with a recording shell: times read from calendar texts,
// the menu, its join links, the countdown beside the icon and the reminders
// as they follow from the day's meetings, the call and the clock; the
// calendar refresh, the menu's choices, and the agenda embedded in the
// portal (its calendar through the portal link) raising the alert.
#include "zelt/agenda/agenda.hpp"
#include "zelt/agenda/alert.hpp"
#include "zelt/meetings/calendar_source.hpp"
#include "zelt/kimur/link.hpp"

#include "support/call_world.hpp"
#include "support/error_log_capture.hpp"
#include "support/fake_app.hpp"
#include "support/join_world.hpp"
#include "support/portal_double.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace zelt::agenda {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeApp;

// Milliseconds in a minute: event times and the clock count in milliseconds, whereas the calendar
// hook and utc_offset work in seconds.
constexpr int64_t kMin = 60'000;
// 2026-03-01T10:00:00Z
constexpr int64_t k10 = 1'772'359'200'000;

// Times are shown in local time: the tests run in UTC.
class Agenda : public ::testing::Test {
 protected:
  // Runs before each test because LocalTimeOfDay switches the process to another zone and leaves
  // it there. Without tzset the C library may go on using the zone it read earlier.
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
};

// Link and room are set together or not at all, which is how a meeting with a good room link looks
// after reading. Passing nullopt gives a meeting that nobody can join from the menu.
Event event(std::string id, int64_t start, int64_t end, std::optional<std::string> room = "r1") {
  Event e;
  e.id = std::move(id);
  e.subject = "Встреча " + e.id;
  if (room) {
    e.link = "zelt://join?roomId=" + *room;
    e.room = room;
  }
  e.start = start;
  e.end = end;
  return e;
}

// Separators become "-", so comparing the result checks the grouping of the entries as well as
// their order.
std::vector<std::string> ids(const std::vector<shell::MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.separator ? "-" : item.id);
  return out;
}

// The result points into the menu passed in, so that menu must outlive it. It is null when no
// entry has the id, which the tests use to check that an entry is absent.
const shell::MenuItem* find(const std::vector<shell::MenuItem>& menu, const std::string& id) {
  for (const auto& item : menu) {
    if (!item.separator && item.id == id) return &item;
  }
  return nullptr;
}

TEST_F(Agenda, ParseIsoReadsOffsetsAndIgnoresTheRest) {
  // 10:00 at +03:00 is 07:00 UTC, three hours before k10. In the same way 10:00 at -05:30 is 15:30
  // UTC, 330 minutes after it.
  const int64_t utc7 = k10 - 3 * 60 * kMin;
  const struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2026-03-01T10:00:00+03:00", utc7},
      {"2026-03-01T10:00:00Z", k10},
      {"2026-03-01T10:00:00", k10},
      {"2026-03-01T10:00:00.000-05:30", k10 + 330 * kMin},
      {"2026-03-01T10:00:0", std::nullopt},  // 18 bytes
      {"2026-03-01T1a:00:00", std::nullopt},
      {"2026-03-01 10:00:00+0300", k10},      // an offset without its separator does not read
      {"1969-12-31T23:59:59Z", -1000},
      {"2024-02-29T00:00:00Z", 1'709'164'800'000},
  };
  // A text needs at least the 19 characters up to the seconds. What follows them may be a
  // fraction, an offset or nothing, and without a readable offset the time counts as UTC. Times
  // before 1970 come out negative, so a negative value is no sign of failure; nullopt is.
  for (const auto& c : cases) EXPECT_EQ(parse_iso(c.text), c.ms) << c.text;
}

TEST_F(Agenda, LocalTimeOfDay) {
  // Seconds are dropped and never rounded up: 10:05:59.999 is still 10:05.
  EXPECT_EQ(hhmm(k10 + 5 * kMin + 59'999), "10:05");
  // One millisecond before 1970 belongs to the previous day's last minute. Division that rounds
  // towards zero would show 00:00 here.
  EXPECT_EQ(hhmm(-1), "23:59");
  ::setenv("TZ", "MSK-3", 1);
  ::tzset();
  // In a POSIX zone text the sign is reversed: "MSK-3" lies three hours east of UTC, so 10:00 UTC
  // reads 13:00 and the offset is +10800 seconds.
  EXPECT_EQ(hhmm(k10), "13:00");
  EXPECT_EQ(utc_offset(k10 / 1000), 3 * 3600);
}

TEST_F(Agenda, EventsLeaveOutUnreadableAndDayLongEntries) {
  const auto answer = json::parse(R"({"meetings": [
    {"id": "b", "subject": "Поздняя", "start": "2026-03-01T12:00:00Z", "end": "2026-03-01T13:00:00Z"},
    {"id": "day", "start": "2026-03-01T00:00:00Z", "end": "2026-03-01T20:00:00Z"},
    {"id": "almost", "start": "2026-03-01T00:00:00.000Z", "end": "2026-03-01T19:59:59.999Z"},
    {"id": "bad", "start": "завтра", "end": "2026-03-01T13:00:00Z"},
    {"start": "2026-03-01T12:00:00Z", "end": "2026-03-01T11:00:00Z", "zelt": "zelt://join?roomId=r9"},
    {"id": "x", "start": "2026-03-01T12:00:00Z", "end": "2026-03-01T12:30:00Z", "zelt": "не ссылка"},
    "не встреча"
  ]})");
  // Of seven entries four stay. "day" lasts exactly 20 hours and is dropped, while "almost" is one
  // millisecond shorter and stays; "bad" has no readable start and the last entry is no object.
  // The rest are sorted by start, which brings "almost" to the front.
  const auto events = events_of(answer);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].id, "almost");
  EXPECT_EQ(events[0].subject, "Без темы");
  // Equal starts keep the answer's order; a negative length passes.
  EXPECT_EQ(events[1].id, "b");
  // A missing id does not drop the meeting; it becomes an empty string.
  EXPECT_EQ(events[2].id, "");
  EXPECT_EQ(events[2].room, "r9");
  EXPECT_EQ(events[3].id, "x");
  // A text that is no room link is kept as the link, but gives no room. The menu and the reminders
  // treat such a meeting differently, as RunningMeetingsAndTheirReminders shows.
  EXPECT_EQ(events[3].link, "не ссылка");
  EXPECT_EQ(events[3].room, std::nullopt);
  // An answer of the wrong shape counts as a day without meetings and does not throw.
  EXPECT_TRUE(events_of(json::array()).empty());
  EXPECT_TRUE(events_of(json::parse(R"({"meetings": {}})")).empty());
}

TEST_F(Agenda, EmptyDayMenu) {
  // Moment holds, in order, the meetings, the time, the calendar's error, whether a call window is
  // open, the room of the call and the keys of reminders already raised. plan works from these
  // values alone, so the tests need no shell for it.
  const Plan p = plan(Moment{{}, k10, std::nullopt, false, std::nullopt, {}});
  EXPECT_EQ(ids(p.menu), (std::vector<std::string>{"agenda-title", "agenda-empty", "-", "agenda-open", "agenda-refresh"}));
  EXPECT_EQ(p.menu[0].text, "Встречи на сегодня");
  EXPECT_FALSE(p.menu[0].enabled);
  EXPECT_EQ(p.menu[1].text, "Встреч сегодня нет");
  EXPECT_EQ(p.menu[3].text, "Встречи Zelt…");
  EXPECT_EQ(p.menu[4].text, "Обновить");
  EXPECT_TRUE(p.menu[4].enabled);
  EXPECT_EQ(p.title, "");
  EXPECT_TRUE(p.links.empty());
  EXPECT_TRUE(p.reminders.empty());
}

TEST_F(Agenda, FullDayMenuWithTheCallWindow) {
  // At 10:00 two meetings have ended and three are running: "now" with a link, "nolink" without
  // one, and "in", whose room r2 is the room of the call.
  std::vector<Event> events{event("p1", k10 - 180 * kMin, k10 - 120 * kMin), event("p2", k10 - 90 * kMin, k10 - 60 * kMin),
                            event("now", k10 - 5 * kMin, k10 + 55 * kMin, "r1"),
                            event("nolink", k10 - 5 * kMin, k10 + 25 * kMin, std::nullopt),
                            event("in", k10 - 1 * kMin, k10 + 25 * kMin, "r2")};
  // Eleven coming meetings start at 10:30, 10:31 and so on up to 10:40. The menu stops after
  // eight, so u8, u9 and u10 do not appear. u1 has no link.
  for (int i = 0; i < 11; ++i) {
    events.push_back(event("u" + std::to_string(i), k10 + (30 + i) * kMin, k10 + (60 + i) * kMin,
                           i == 1 ? std::nullopt : std::optional<std::string>("r" + std::to_string(10 + i))));
  }
  const Plan p = plan(Moment{events, k10, "сломалось", true, "r2", {}});
  // Running meetings share one numbering whatever their second line offers, hence now-0 with a
  // join entry, nolink-1 and in-2. Coming meetings are numbered separately, from join-0.
  EXPECT_EQ(ids(p.menu),
            (std::vector<std::string>{"agenda-show-call", "-", "agenda-title", "agenda-error", "agenda-past", "-",
                                      "agenda-now-0", "agenda-join-now-0", "-", "agenda-now-1", "agenda-nolink-1", "-",
                                      "agenda-now-2", "agenda-in-2", "-", "agenda-join-0", "agenda-join-1",
                                      "agenda-join-2", "agenda-join-3", "agenda-join-4", "agenda-join-5",
                                      "agenda-join-6", "agenda-join-7", "-", "agenda-open", "agenda-refresh"}));
  EXPECT_EQ(find(p.menu, "agenda-show-call")->text, "Показать встречу Zelt");
  EXPECT_EQ(find(p.menu, "agenda-error")->text, "Календарь недоступен: сломалось");
  // Only the later of the two ended meetings.
  EXPECT_EQ(find(p.menu, "agenda-past")->text, "✓  08:30–09:00  Встреча p2");
  EXPECT_EQ(find(p.menu, "agenda-now-0")->text, "●  Сейчас · 09:55–10:55  Встреча now");
  EXPECT_FALSE(find(p.menu, "agenda-now-0")->enabled);
  EXPECT_EQ(find(p.menu, "agenda-join-now-0")->text, "      Присоединиться");
  EXPECT_TRUE(find(p.menu, "agenda-join-now-0")->enabled);
  EXPECT_EQ(find(p.menu, "agenda-nolink-1")->text, "      Без ссылки Zelt");
  EXPECT_EQ(find(p.menu, "agenda-in-2")->text, "      Вы на встрече");
  EXPECT_EQ(find(p.menu, "agenda-join-0")->text, "10:30–11:00  Встреча u0");
  EXPECT_FALSE(find(p.menu, "agenda-join-1")->enabled);  // no link
  EXPECT_TRUE(find(p.menu, "agenda-join-7")->enabled);
  // The pairs tie a menu id to the link it joins, which is how on_menu can later find it. join-1
  // keeps its number although it has no link, so the list goes from join-0 to join-2; the meeting
  // the user is in has no pair either.
  EXPECT_EQ(p.links, (std::vector<std::pair<std::string, std::string>>{
                         {"agenda-join-now-0", "zelt://join?roomId=r1"},
                         {"agenda-join-0", "zelt://join?roomId=r10"},
                         {"agenda-join-2", "zelt://join?roomId=r12"},
                         {"agenda-join-3", "zelt://join?roomId=r13"},
                         {"agenda-join-4", "zelt://join?roomId=r14"},
                         {"agenda-join-5", "zelt://join?roomId=r15"},
                         {"agenda-join-6", "zelt://join?roomId=r16"},
                         {"agenda-join-7", "zelt://join?roomId=r17"}}));
  EXPECT_EQ(p.title, "●");
  // The meeting the user is in and the one without a link raise nothing.
  ASSERT_EQ(p.reminders.size(), 1u);
  // The key joins the id and the start, so a meeting moved to another time counts as a new one for
  // reminders.
  EXPECT_EQ(p.reminders[0].key, "now@" + std::to_string(k10 - 5 * kMin));
  EXPECT_EQ(p.reminders[0].link, "zelt://join?roomId=r1");
  // The query is encoded as a form: a space becomes "+", the colon %3A, and the dash between the
  // times its three UTF-8 bytes.
  EXPECT_EQ(p.reminders[0].query, "subject=%D0%92%D1%81%D1%82%D1%80%D0%B5%D1%87%D0%B0+now&when=09%3A55%E2%80%9310%3A55");
}

TEST_F(Agenda, ErrorLineKeepsSixtyCharactersAndTheEarlierMeetings) {
  const std::string error = std::string(70, 'x') + "ошибкаошиб";  // 80 characters
  const Plan p = plan(Moment{{event("a", k10 + 60 * kMin, k10 + 90 * kMin)}, k10, error, false, std::nullopt, {}});
  EXPECT_EQ(find(p.menu, "agenda-error")->text, "Календарь недоступен: " + std::string(60, 'x'));
  EXPECT_TRUE(find(p.menu, "agenda-join-0"));
  // Shows that the limit counts characters and not bytes. The text is "ж" and 80 letters y; sixty
  // characters are "ж" and 59 y, 61 bytes in all. A cut at 60 bytes would leave 58 y.
  const Plan cyrillic = plan(Moment{{}, k10, std::string(80, 'y').replace(0, 0, "ж"), false, std::nullopt, {}});
  EXPECT_EQ(find(cyrillic.menu, "agenda-error")->text, "Календарь недоступен: ж" + std::string(59, 'y'));
  // An error with no meetings is no empty day.
  EXPECT_FALSE(find(cyrillic.menu, "agenda-empty"));
}

TEST_F(Agenda, TitleCountsTheLastQuarterOfAnHour) {
  const struct {
    int64_t before;
    const char* title;
  } cases[] = {{14 * kMin + 59'000, "14 мин"}, {30'000, "1 мин"}, {15 * kMin, "15 мин"}, {15 * kMin + 1000, ""}};
  // Whole minutes are shown, rounded down but never below one: 14:59 gives 14 and 30 seconds give
  // 1. The limit is tested on the exact time before rounding, so 15:00 still shows while 15:01
  // does not, though it too has 15 whole minutes.
  for (const auto& c : cases) {
    const Plan p = plan(Moment{{event("next", k10 + c.before, k10 + 60 * kMin)}, k10, std::nullopt, false, std::nullopt, {}});
    EXPECT_EQ(p.title, c.title) << c.before;
  }
}

TEST_F(Agenda, RunningMeetingsAndTheirReminders) {
  const Event now = event("m", k10, k10 + 60 * kMin, "r1");
  // Plans the same 10:00 to 11:00 meeting at another time, in another call or with reminders
  // already raised, so each check below changes just what it is about.
  const auto at = [&](int64_t t, std::optional<std::string> call_room, std::set<std::string> alerted = {}) {
    return plan(Moment{{now}, t, std::nullopt, false, std::move(call_room), std::move(alerted)});
  };
  const std::string key = "m@" + std::to_string(k10);
  EXPECT_EQ(at(k10 + 5 * kMin, std::nullopt).reminders.size(), 1u);
  // Ten minutes after the start is still in time for a reminder; the limit itself is included.
  EXPECT_EQ(at(k10 + 10 * kMin, std::nullopt).reminders.size(), 1u);
  // Already fired, in that room's call, or 11 minutes late: none.
  EXPECT_TRUE(at(k10 + 5 * kMin, std::nullopt, {key}).reminders.empty());
  const Plan in_room = at(k10 + 5 * kMin, "r1");
  EXPECT_TRUE(in_room.reminders.empty());
  // The dot stands for a running meeting the user is missing, so it goes away once the user is in
  // its room.
  EXPECT_EQ(in_room.title, "");
  EXPECT_TRUE(find(in_room.menu, "agenda-in-0"));
  EXPECT_EQ(at(k10 + 11 * kMin, std::nullopt).reminders.size(), 0u);
  // Lateness silences the reminder but not the dot, which stays while the meeting runs.
  EXPECT_EQ(at(k10 + 11 * kMin, std::nullopt).title, "●");
  // A call in another room does not count.
  EXPECT_EQ(at(k10 + 5 * kMin, "r2").title, "●");
  // A link that is no room link: the dot and the join entry, but no reminder.
  Event odd = now;
  odd.link = "https://elsewhere.invalid/x";
  odd.room.reset();
  // The call is in r1, but this meeting has no room to compare with it, so it is not taken for the
  // one the user is in.
  const Plan p = plan(Moment{{odd}, k10 + 5 * kMin, std::nullopt, false, "r1", {}});
  EXPECT_EQ(p.title, "●");
  EXPECT_TRUE(find(p.menu, "agenda-join-now-0"));
  EXPECT_TRUE(p.reminders.empty());
}

// A recording shell with the agenda's item and a calendar scripted by the test.
class AgendaWorld : public Agenda {
 protected:
  void SetUp() override {
    Agenda::SetUp();
    // Starts from the hooks in force and replaces three, so the others keep their values. They
    // have to be set before the first refresh or update, which read the clock and the calendar
    // through them.
    Hooks h = hooks();
    h.now = [this] { return now.load(); };
    h.calendar = [this](double from, double to) -> boost::asio::awaitable<json> {
      // The lock is held to the end of the coroutine, so nothing may be awaited under it: a
      // resumption on another thread would release the mutex from the wrong one.
      std::lock_guard lock(mutex);
      asked.emplace_back(from, to);
      co_return answer;
    };
    h.join_room = [this](shell::App&, api::RoomLink link) {
      std::lock_guard lock(mutex);
      joined.push_back(link.room);
    };
    set_hooks(h);
    // The item is made here by hand because update writes to an existing item. start is not
    // called, so no loop runs and a test decides itself when the calendar is read.
    ASSERT_TRUE(app.create_tray(shell::TrayOptions{kTrayId, {}, kTooltip, {}}));
  }

  void refresh(json next) {
    {
      // The lock must be gone before the refresh begins, since the calendar hook takes the same
      // mutex to read the answer.
      std::lock_guard lock(mutex);
      answer = std::move(next);
    }
    testing::block_on(refresh_calendar(app));
  }

  // Runs what the shell was asked to do on its main thread until the alert
  // window is open (the alert is asked for from a thread of its own).
  bool alert_opened(size_t count) {
    // Gives up after about five seconds. Openings are counted over the whole test, including
    // windows closed since, so waiting for two means the alert was raised a second time.
    for (int i = 0; i < 500; ++i) {
      app.run_posted();
      size_t n = 0;
      for (const auto& label : app.opened) n += label == kAlertLabel;
      if (n >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until the item's text has been set so many times (once per update).
  bool titles_reach(size_t count) {
    // Also limited to about five seconds. It runs nothing posted to the main thread, so it suits
    // updates that need no help from there.
    for (int i = 0; i < 500; ++i) {
      if (app.tray_titles_now(kTrayId).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<std::string> joined_now() {
    std::lock_guard lock(mutex);
    return joined;
  }

  testing::ErrorLogCapture log;
  FakeApp app;
  // Atomic because the agenda may read the clock from its own thread while a test moves it.
  std::atomic<int64_t> now{k10};
  // Guards answer, asked and joined, which the hooks use on whichever thread calls them.
  std::mutex mutex;
  json answer;
  std::vector<std::pair<double, double>> asked;
  std::vector<std::string> joined;
};

json day(std::vector<json> meetings) { return json{{"meetings", std::move(meetings)}}; }
// The subject holds an ampersand and spaces. Unencoded, they would break the query of the alert's
// page, so it shows that the subject arrives there and back unchanged.
json meeting(const std::string& id, const std::string& start, const std::string& end, const std::string& room) {
  return json{{"id", id}, {"subject", "План & ход"}, {"start", start}, {"end", end}, {"zelt", "zelt://join?roomId=" + room}};
}

TEST_F(AgendaWorld, ReminderFiresOnceAndAgainWhenTheMeetingMoves) {
  // The clock is set first because the refresh itself builds the menu and decides on the reminder.
  now = k10 + 2 * kMin;
  refresh(day({meeting("mv", "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", "r1")}));
  // The day asked for runs from local midnight.
  ASSERT_EQ(asked.size(), 1u);
  // 1'772'323'200 is k10 in seconds less ten hours, that is 00:00 UTC on the same day.
  EXPECT_DOUBLE_EQ(asked[0].first, 1'772'323'200.0);
  EXPECT_DOUBLE_EQ(asked[0].second, 1'772'323'200.0 + 86'400);
  EXPECT_EQ(app.tray_titles_now(kTrayId), std::vector<std::string>{"●"});
  ASSERT_TRUE(alert_opened(1));
  // Taking the pending meeting also clears it. That makes the later checks for nullopt meaningful:
  // a second reminder would have set it again.
  EXPECT_EQ(take_pending_alert(), std::make_optional(std::make_pair(std::string("zelt://join?roomId=r1"),
                                                                    std::string("План & ход"))));
  const auto& alert = app.windows.at(kAlertLabel);
  EXPECT_EQ(alert.page, "meeting-alert.html?subject=%D0%9F%D0%BB%D0%B0%D0%BD+%26+%D1%85%D0%BE%D0%B4&when=10%3A00%E2%80%9311%3A00");
  EXPECT_EQ(alert.title, "Встреча началась");
  EXPECT_EQ(alert.size.width, 360);
  EXPECT_EQ(alert.size.height, 118);
  EXPECT_FALSE(alert.resizable || alert.decorated || alert.takes_focus);
  EXPECT_TRUE(alert.keep_above && alert.all_workspaces);
  EXPECT_FALSE(alert.position);  // no primary monitor: the system places it

  // Later rebuilds raise nothing more (a reminder leaves its meeting pending
  // before it asks for the window).
  now = k10 + 3 * kMin;
  update(app);
  refresh(day({meeting("mv", "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", "r1")}));
  EXPECT_EQ(take_pending_alert(), std::nullopt);

  // Moved to 10:30, it reminds again at its new start, over the old alert.
  app.primary = shell::Monitor{{0, 0, 2560, 1600}, 2};
  now = k10 + 31 * kMin;
  // One minute after the new start. The key now carries 10:30, so the reminder raised for 10:00
  // does not hold this one back.
  refresh(day({meeting("mv", "2026-03-01T10:30:00Z", "2026-03-01T11:00:00Z", "r1")}));
  ASSERT_TRUE(alert_opened(2));
  EXPECT_EQ(app.destroyed, std::vector<std::string>{kAlertLabel});
  ASSERT_TRUE(app.windows.at(kAlertLabel).position);
  // The monitor is 2560 pixels wide at scale 2, so 1280 units. Less the card's 360 and a margin of
  // 16, the left edge is at 904.
  EXPECT_EQ(app.windows.at(kAlertLabel).position->x, 1280 - 360 - 16);
  EXPECT_EQ(app.windows.at(kAlertLabel).position->y, 12);

  // "/join" takes the pending meeting, joins it and closes the alert.
  alert_command(app, *app::parse_command_url("kimur-cmd://meeting-alert/join"));
  // Joining and closing may finish in either order, so the loop waits for both. It keeps running
  // posted work, without which the window would stay open.
  for (int i = 0; i < 500 && (joined_now().empty() || app.has_window(kAlertLabel)); ++i) {
    app.run_posted();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(joined_now(), std::vector<std::string>{"r1"});
  EXPECT_FALSE(app.has_window(kAlertLabel));
  EXPECT_EQ(take_pending_alert(), std::nullopt);
  // A second "/join" finds nothing pending: nothing more is joined.
  alert_command(app, *app::parse_command_url("kimur-cmd://meeting-alert/join"));
  // Allows a mistaken second join time to be recorded before the count is checked.
  std::this_thread::sleep_for(50ms);
  app.run_posted();
  EXPECT_EQ(joined_now().size(), 1u);
}

TEST_F(AgendaWorld, ACallThatTheServerEndedIsNotTheMeetingTheUserIsIn) {
  testing::JoinWorld w;
  now = k10 + 2 * kMin;
  meetings::join(app, w.link("r1", "a"), "План");
  ASSERT_TRUE(testing::eventually([] { return meetings::in_call_room("r1"); }));
  refresh(day({meeting("srv", "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", "r1")}));
  EXPECT_TRUE(find(app.tray_menu_now(kTrayId), "agenda-in-0"));
  // The reminder held back here must not be marked as raised, or the one expected after the call
  // ends would never come.
  EXPECT_TRUE(app.tray_titles_now(kTrayId).back().empty());
  EXPECT_EQ(take_pending_alert(), std::nullopt);

  // The organiser ends the meeting; the call window stays open with the end.
  w.end_by_server();
  ASSERT_TRUE(testing::eventually([&] { return w.started()[0].call->snapshot()["status"] == "Отключено"; }));
  // The open window shows that being in a meeting cannot be judged by the window alone; the state
  // of the call decides.
  ASSERT_TRUE(app.has_window(meetings::kCallLabel));
  update(app);
  // The meeting runs on without the user: offered again, marked and reminded of.
  const auto menu = app.tray_menu_now(kTrayId);
  EXPECT_FALSE(find(menu, "agenda-in-0"));
  EXPECT_TRUE(find(menu, "agenda-join-now-0"));
  EXPECT_EQ(app.tray_titles_now(kTrayId).back(), "●");
  EXPECT_EQ(take_pending_alert(), std::make_optional(std::make_pair(std::string("zelt://join?roomId=r1"),
                                                                    std::string("План & ход"))));
}

TEST_F(AgendaWorld, NoReminderElevenMinutesAfterTheStart) {
  now = k10 + 11 * kMin;
  refresh(day({meeting("late", "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", "r1")}));
  EXPECT_EQ(app.tray_titles_now(kTrayId), std::vector<std::string>{"●"});
  EXPECT_EQ(take_pending_alert(), std::nullopt);
  // An alert window would be opened by work posted to the main thread, so that work has to run
  // before its absence means anything.
  app.run_posted();
  EXPECT_TRUE(app.opened.empty());
}

TEST_F(AgendaWorld, FailedRefreshKeepsTheMeetingsAndShowsTheError) {
  refresh(day({meeting("a", "2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z", "r1")}));
  // The answer has an error and an empty list. The list must not replace the known meetings, or a
  // failed request would look like a free day.
  refresh(json{{"error", "Exchange не отвечает"}, {"meetings", json::array()}});
  EXPECT_EQ(calendar_error(), "Exchange не отвечает");
  // A failed refresh does not rebuild by itself; the next turn does.
  update(app);
  const auto menu = app.tray_menu_now(kTrayId);
  EXPECT_TRUE(find(menu, "agenda-error"));
  EXPECT_TRUE(find(menu, "agenda-join-0"));
  EXPECT_FALSE(find(menu, "agenda-empty"));
  // A good answer, even an empty one, clears the error and replaces the meetings.
  refresh(day({}));
  EXPECT_FALSE(calendar_error());
  EXPECT_TRUE(find(app.tray_menu_now(kTrayId), "agenda-empty"));
}

TEST_F(AgendaWorld, MenuChoicesJoinByTheirLinks) {
  refresh(day({meeting("a", "2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z", "r7"),
               json{{"id", "b"}, {"start", "2026-03-01T12:00:00Z"}, {"end", "2026-03-01T13:00:00Z"}, {"zelt", "zelt://нет"}}}));
  on_menu(app, "agenda-join-0");
  // join-1 has a link that names no room, so it is logged and joins nothing. join-9 is not in the
  // menu and has no effect.
  on_menu(app, "agenda-join-1");
  on_menu(app, "agenda-join-9");
  EXPECT_EQ(joined_now(), std::vector<std::string>{"r7"});
  EXPECT_TRUE(log.contains("ссылка встречи из календаря: "));
  // "Обновить" asks the calendar again.
  on_menu(app, "agenda-refresh");
  // The first title came from the refresh above, the second from the menu's choice, which works in
  // the background. The mutex is taken after this wait because the calendar hook needs it to
  // finish.
  EXPECT_TRUE(titles_reach(2));
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(AgendaWorld, AFailingMenuKeepsTheOldOneAndRaisesNothing) {
  now = k10 + 1 * kMin;
  app.tray_menu_failure = "нет меню";
  // The menu is set before the title and the reminders, and its failure ends the update. So no
  // title is written, and no alert is raised for a meeting one minute old.
  refresh(day({meeting("f", "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z", "r1")}));
  EXPECT_TRUE(log.contains("меню встреч: нет меню"));
  EXPECT_TRUE(app.tray_titles_now(kTrayId).empty());
  EXPECT_EQ(take_pending_alert(), std::nullopt);
}

TEST_F(Agenda, StandaloneUpdateFindsNoItemAndDoesNothing) {
  FakeApp app;
  Hooks h = hooks();
  h.now = [] { return k10 + kMin; };
  set_hooks(h);
  // This fixture makes no item, and an update without one stops before it raises the alert that
  // would otherwise be due one minute after a start.
  update(app);
  EXPECT_TRUE(app.tray_menus.empty());
  EXPECT_TRUE(app.tray_titles.empty());
  EXPECT_TRUE(app.posted.empty());
}

TEST_F(Agenda, ItemThatCannotBeMadeIsLogged) {
  testing::ErrorLogCapture log;
  FakeApp app;
  app.tray_failure = "нет области значков";
  // A failure to make the item reaches the log and not the caller, so the program goes on without
  // it.
  start(app);
  EXPECT_TRUE(log.contains("значок встреч: нет области значков"));
  EXPECT_TRUE(app.trays.empty());
}

// Embedded in the portal: the loop's first turn asks the portal for today's
// calendar, lists its meetings and raises the alert of the one that began.
TEST_F(AgendaWorld, EmbeddedAgendaReadsThePortalAndRaisesTheAlert) {
  // Declared before the portal, so the folder is removed after the portal that uses it.
  testing::TempDir dir;
  testing::PortalDouble portal(dir.path());
  // Each answer repeats the id of its request, by which the two are matched. Requests of another
  // type get an error.
  portal.set_answerer([](const json& request) -> std::optional<json> {
    if (request["type"] != "calendar") return json{{"id", request["id"]}, {"error", "не то"}};
    return json{{"id", request["id"]},
                {"ok", day({meeting("p1", "2026-03-01T10:00:00+03:00", "2026-03-01T11:00:00+03:00", "r5"),
                            meeting("p2", "2026-03-01T07:30:00Z", "2026-03-01T08:00:00Z", "r6")})}};
  });
  auto link = kimur::connect({}, dir.path(), {10ms});
  ASSERT_TRUE(portal.wait_until([&] { return !portal.hellos().empty(); }));
  // The session's queue opens a moment after the hello.
  for (int i = 0; i < 400; ++i) {
    // Asks until an answer comes without an error, for about two seconds. These probes are
    // recorded by the portal too, which is why the last request is examined below and not the
    // first.
    const auto probe = testing::block_on(zelt::calendar(0, 1, CalendarSource{true, {}}));
    if (!probe.contains("error")) break;
    std::this_thread::sleep_for(5ms);
  }

  // Removes the item made by the fixture, so that the one found later must come from start.
  app.trays.clear();
  // The fixture's clock stays in use; the calendar is replaced by the real reader going through
  // the link, and the loop ends after one turn.
  Hooks h = hooks();
  h.calendar = [](double from, double to) { return zelt::calendar(from, to, CalendarSource{true, {}}); };
  h.turns = 1;
  set_hooks(h);
  now = k10 - 3 * 60 * kMin + 4 * kMin;  // 07:04 UTC, four minutes into p1
  start(app);
  ASSERT_TRUE(app.has_tray(kTrayId));
  EXPECT_EQ(app.trays.at(kTrayId).tooltip, "Встречи на сегодня");
  EXPECT_FALSE(app.trays.at(kTrayId).icon_png.empty());
  ASSERT_TRUE(alert_opened(1));
  const auto menu = app.tray_menu_now(kTrayId);
  EXPECT_EQ(find(menu, "agenda-now-0")->text, "●  Сейчас · 07:00–08:00  План & ход");
  EXPECT_EQ(find(menu, "agenda-join-0")->text, "07:30–08:00  План & ход");
  EXPECT_EQ(take_pending_alert(), std::make_optional(std::make_pair(std::string("zelt://join?roomId=r5"),
                                                                    std::string("План & ход"))));
  // The loop's own update after the refresh's.
  EXPECT_TRUE(titles_reach(2));
  const auto requests = portal.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["type"], "calendar");
  EXPECT_DOUBLE_EQ(requests.back()["from"].get<double>(), 1'772'323'200.0);
  link->stop();
}

}  // namespace
}  // namespace zelt::agenda
