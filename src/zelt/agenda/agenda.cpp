/*
 * Turns the calendar's answer into a status-area menu, a short title and meeting-start reminders,
 * and carries out the menu's clicks. Once the tray item exists, a loop fetches the calendar now
 * and then, keeps the parsed events in shared state, and on each turn copies that state into a
 * Moment, from which plan works out what to show without changing anything. update then installs
 * the plan in a fixed order: menu, the table from item ids to links, title, reminders. on_menu
 * later looks clicks up in that table. The loop, the menu handler and the alert share data only
 * through State, whose parts are locked separately.
 */
#include "zelt/agenda/agenda.hpp"

#include "error_log/error_log.hpp"
#include "runtime/runtime.hpp"
#include "zelt/agenda/alert.hpp"
#include "zelt/api/web_url.hpp"
#include "zelt/meetings/calendar_source.hpp"
#include "zelt/meetings/join.hpp"
#include "zelt/meetings/meetings_window.hpp"
#include "zelt/meetings/rooms.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace zelt::agenda {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kLongestMs = 72'000'000;     // 20 hours: longer entries are whole-day marks
constexpr int64_t kCountdownMs = 900'000;      // the title counts down the last 15 minutes
// Counted from the meeting's start, so a program launched 11 minutes into a meeting raises no
// reminder for it.
constexpr int64_t kRemindWithinMs = 600'000;   // reminders during the first 10 minutes
constexpr size_t kUpcomingShown = 8;
constexpr size_t kErrorShown = 60;             // characters of the calendar's error
// With the default pause of 20 seconds this is about five minutes; the turns between rebuild the
// menu from the stored events.
constexpr int kRefreshEvery = 15;              // turns of the loop between calendar refreshes

// A 36 × 36 calendar page with two binding rings and a filled square, black
// on transparent: the status area draws it in its own colour.
const std::vector<std::uint8_t> kIconPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x24, 0x08, 0x06, 0x00, 0x00, 0x00, 0xe1, 0x00, 0x98,
    0x98, 0x00, 0x00, 0x00, 0x43, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xd6, 0x31, 0x0a, 0x00,
    0x30, 0x08, 0x04, 0x30, 0xff, 0xff, 0x69, 0xbb, 0x76, 0x2f, 0xb5, 0x58, 0x73, 0x70, 0xa3, 0x90,
    0x41, 0xc4, 0x08, 0xf9, 0x38, 0xb9, 0xf5, 0xe6, 0x0c, 0x50, 0x7f, 0x50, 0x16, 0x17, 0x08, 0x68,
    0x2e, 0xa8, 0xea, 0xf2, 0x03, 0xcd, 0x05, 0x9d, 0x2e, 0x2b, 0x10, 0x10, 0x10, 0x90, 0x4b, 0x0d,
    0x04, 0xf4, 0x1a, 0xe4, 0xa7, 0x96, 0x96, 0x59, 0xa6, 0xf5, 0x7e, 0x90, 0x1c, 0x03, 0x12, 0x9b,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

// The agenda's process-wide state. Each part has its own lock, held only for
// a copy, a replacement, a lookup or an insert; no code holds two at once.
struct State {
  std::mutex events_mutex;
  // Written only by refresh_calendar with the sorted output of events_of; plan relies on that
  // order.
  std::vector<Event> events;
  std::mutex error_mutex;
  // Set by a failed refresh and cleared by the next answer without an error; the events keep their
  // last good value meanwhile.
  std::optional<std::string> error;
  std::mutex links_mutex;
  std::vector<std::pair<std::string, std::string>> links;
  std::mutex alerted_mutex;
  std::set<std::string> alerted;  // only grows
  std::mutex pending_mutex;
  std::optional<std::pair<std::string, std::string>> pending;  // (link, subject) of the alert on screen
  std::mutex hooks_mutex;
  Hooks hooks;
};

State& state() {
  static State* s = new State();  // lives as long as the process: the loop never ends
  return *s;
}

// C++ division truncates towards zero, which would misplace times before 1970. Here floor_div(-1,
// 400) is -1 and floor_mod(-1, 400) is 399.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// A slice read as a signed decimal integer: an optional sign, then digits only.
std::optional<int64_t> read_int(std::string_view text, size_t at, size_t length) {
  // Callers pass lengths of 2 or 4, so slice[0] below exists and the value cannot overflow.
  if (at + length > text.size()) return std::nullopt;
  const std::string_view slice = text.substr(at, length);
  size_t i = 0;
  bool negative = false;
  if (slice[0] == '+' || slice[0] == '-') {
    negative = slice[0] == '-';
    i = 1;
  }
  // A sign with no digit after it is not a number.
  if (i == slice.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < slice.size(); ++i) {
    if (slice[i] < '0' || slice[i] > '9') return std::nullopt;
    value = value * 10 + (slice[i] - '0');
  }
  return negative ? -value : value;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar (March-based years).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year and shifts no later month. For 2026-03-01: era 5, yoe 26, doy 0, doe 9496, and 5 *
  // 146097 + 9496 - 719468 = 20513 days.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  // The fraction gives the days before each month counted from March: April (1) gives 155 / 5 =
  // 31, May (2) gives 308 / 5 = 61.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

std::string two_digits(int64_t value) {
  std::string out = std::to_string(value);
  return out.size() < 2 ? "0" + out : out;
}

// The first characters of a UTF-8 text (a character is never cut in half).
std::string first_chars(const std::string& text, size_t count) {
  size_t at = 0;
  for (size_t n = 0; at < text.size() && n < count; ++n) {
    // One leading byte, then the continuation bytes (10xxxxxx) that follow it, so a two-byte
    // Cyrillic letter counts once.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

std::string span_text(const Event& e) { return hhmm(e.start) + "–" + hhmm(e.end); }

shell::MenuItem item(std::string id, std::string text, bool enabled) {
  return shell::MenuItem{std::move(id), std::move(text), "", enabled, false};
}
shell::MenuItem separator() { return shell::MenuItem{"", "", "", false, true}; }

int64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

asio::awaitable<json> portal_or_reader(double from, double to) { co_return co_await zelt::calendar(from, to); }

Hooks default_hooks() {
  Hooks h;
  h.calendar = portal_or_reader;
  h.now = wall_clock_ms;
  h.join_room = [](shell::App& app, api::RoomLink link) { meetings::join_room(app, std::move(link)); };
  return h;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds span) {
  // as_tuple returns the wait's error as a value instead of throwing it, so a cancelled timer
  // merely ends the pause.
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The calendar every 15th turn (the first turn included), the menu every turn.
asio::awaitable<void> run_loop(shell::App& app) {
  // Copied once: hooks set later change neither the pause nor the number of turns of a running
  // loop, while refresh_calendar and update ask for the hooks afresh.
  const auto h = hooks();
  for (int n = 0; h.turns == 0 || n < h.turns; ++n) {
    if (n % kRefreshEvery == 0) co_await refresh_calendar(app);
    // Needed after a refresh too: refresh_calendar returns without an update when the calendar
    // fails, and this call puts the error into the menu.
    update(app);
    co_await sleep_for(h.turn_every);
  }
}

}  // namespace

std::optional<int64_t> parse_iso(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  // Only the digits are checked, not the separators between them. Values have no range check
  // either: hour 24 carries over into the next day's midnight.
  const auto year = read_int(s, 0, 4), month = read_int(s, 5, 2), day = read_int(s, 8, 2);
  const auto hour = read_int(s, 11, 2), minute = read_int(s, 14, 2), second = read_int(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const int64_t days = days_from_civil(*year, *month, *day);
  int64_t ms = (((days * 24 + *hour) * 60 + *minute) * 60 + *second) * 1000;
  // The search starts after the seconds, past the hyphens of the date, and skips any fraction,
  // which is dropped. For "2026-03-01T10:00:00+03:00" the sign is at 19 and three hours are
  // subtracted, giving 07:00 UTC, 1772348400000.
  const size_t k = s.find_first_of("+-", 19);
  if (k != std::string_view::npos) {
    const auto hh = read_int(s, k + 1, 2), mm = read_int(s, k + 4, 2);
    if (hh && mm) ms -= (s[k] == '+' ? 1 : -1) * (*hh * 3600 + *mm * 60) * 1000;
  }
  return ms;
}

int64_t utc_offset(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  // localtime_r fills the caller's own tm rather than a shared one, so several threads may ask at
  // once.
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

std::string hhmm(int64_t ms) {
  const int64_t off = utc_offset(floor_div(ms, 1000));
  // Shifts to local time, then keeps the part within the day: 07:00 UTC at an offset of 10800
  // seconds leaves 36000000 ms, "10:00".
  const int64_t t = floor_mod(ms + off * 1000, kDayMs);
  return two_digits(t / 3'600'000) + ":" + two_digits((t / 60'000) % 60);
}

std::optional<Event> event_of(const json& meeting) {
  if (!meeting.is_object()) return std::nullopt;
  // A missing key, a null and a value of another type all count as absent.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = meeting.find(key);
    if (it == meeting.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto start_text = text("start"), end_text = text("end");
  if (!start_text || !end_text) return std::nullopt;
  const auto start = parse_iso(*start_text), end = parse_iso(*end_text);
  if (!start || !end) return std::nullopt;
  if (*end - *start >= kLongestMs) return std::nullopt;
  Event e;
  e.link = text("zelt");
  if (e.link) {
    // A link that does not parse stays in the event without a room: the menu still offers it and
    // join reports the failure, but plan raises no reminder for it.
    if (auto parsed = api::RoomLink::parse(*e.link)) e.room = parsed.value().room;
  }
  e.id = text("id").value_or("");
  e.subject = text("subject").value_or("Без темы");
  e.start = *start;
  e.end = *end;
  return e;
}

std::vector<Event> events_of(const json& answer) {
  std::vector<Event> out;
  if (!answer.is_object()) return out;
  const auto meetings = answer.find("meetings");
  if (meetings == answer.end() || !meetings->is_array()) return out;
  for (const auto& meeting : *meetings) {
    // An unusable meeting is left out without losing the others.
    if (auto e = event_of(meeting)) out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.start < b.start; });
  return out;
}

Plan plan(const Moment& m) {
  Plan p;
  // Both rooms must be known, since two empty optionals would compare equal and pass for the same
  // call.
  const auto in_call = [&](const Event& e) { return e.room && m.call_room && *e.room == *m.call_room; };

  const Event* past = nullptr;
  // Walking back from the latest start finds the ended meeting that began last, not the one that
  // ended last: at 12:30, 10:00–11:00 wins over 09:00–12:00.
  for (auto it = m.events.rbegin(); it != m.events.rend(); ++it) {
    if (it->end <= m.now) {
      past = &*it;
      break;
    }
  }
  std::vector<const Event*> running, upcoming;
  for (const auto& e : m.events) {
    // The end is exclusive: at that very millisecond the meeting counts as past, and at its start
    // it is already running.
    if (e.start <= m.now && m.now < e.end) running.push_back(&e);
    // The events are sorted, so the first eight are the nearest ones.
    if (e.start > m.now && upcoming.size() < kUpcomingShown) upcoming.push_back(&e);
  }

  auto& menu = p.menu;
  if (m.call_window) {
    menu.push_back(item("agenda-show-call", "Показать встречу Zelt", true));
    menu.push_back(separator());
  }
  menu.push_back(item("agenda-title", "Встречи на сегодня", false));
  // The meetings of the last good refresh remain listed below the error.
  if (m.error) menu.push_back(item("agenda-error", "Календарь недоступен: " + first_chars(*m.error, kErrorShown), false));
  if (m.events.empty() && !m.error) menu.push_back(item("agenda-empty", "Встреч сегодня нет", false));
  if (past) menu.push_back(item("agenda-past", "✓  " + span_text(*past) + "  " + past->subject, false));
  for (size_t i = 0; i < running.size(); ++i) {
    const Event& e = *running[i];
    // Ids are positions in this one plan, so they mean something only together with the links
    // collected beside them.
    const std::string n = std::to_string(i);
    menu.push_back(separator());
    menu.push_back(item("agenda-now-" + n, "●  Сейчас · " + span_text(e) + "  " + e.subject, false));
    if (in_call(e)) {
      menu.push_back(item("agenda-in-" + n, "      Вы на встрече", false));
    } else if (!e.link) {
      menu.push_back(item("agenda-nolink-" + n, "      Без ссылки Zelt", false));
    } else {
      menu.push_back(item("agenda-join-now-" + n, "      Присоединиться", true));
      p.links.emplace_back("agenda-join-now-" + n, *e.link);
    }
  }
  if (!upcoming.empty()) menu.push_back(separator());
  for (size_t i = 0; i < upcoming.size(); ++i) {
    const Event& e = *upcoming[i];
    const std::string id = "agenda-join-" + std::to_string(i);
    menu.push_back(item(id, span_text(e) + "  " + e.subject, e.link.has_value()));
    if (e.link) p.links.emplace_back(id, *e.link);
  }
  menu.push_back(separator());
  menu.push_back(item("agenda-open", "Встречи Zelt…", true));
  menu.push_back(item("agenda-refresh", "Обновить", true));

  // A meeting running without the user shows a dot; else the minutes to the
  // next one during its last quarter of an hour.
  const bool missed = std::any_of(running.begin(), running.end(), [&](const Event* e) { return e->link && !in_call(*e); });
  if (missed) {
    p.title = "●";
  } else if (!upcoming.empty() && upcoming.front()->start - m.now <= kCountdownMs) {
    // Whole minutes rounded down, but at least 1: 90 seconds left show 1, and 30 seconds give 0,
    // raised to 1.
    p.title = std::to_string(std::max<int64_t>(1, (upcoming.front()->start - m.now) / 60'000)) + " мин";
  }

  for (const Event* e : running) {
    // Without a room there is no telling whether the user is already in the meeting, so no
    // reminder is made. Exactly ten minutes after the start still counts.
    if (!e->link || !e->room || m.now - e->start > kRemindWithinMs || in_call(*e)) continue;
    // The start belongs to the key so that a meeting moved to another time is reminded of again.
    std::string key = e->id + "@" + std::to_string(e->start);
    if (m.alerted.count(key)) continue;
    const std::string query = api::append_pairs("", {{"subject", e->subject}, {"when", span_text(*e)}});
    p.reminders.push_back(Reminder{std::move(key), *e->link, e->subject, query});
  }
  return p;
}

void start(shell::App& app) {
  shell::TrayOptions options;
  options.id = kTrayId;
  options.icon_png = kIconPng;
  options.tooltip = kTooltip;
  // The handler, the loop and the threads started from here hold app by reference, so it must
  // outlive them.
  options.on_menu = [&app](const std::string& id) { on_menu(app, id); };
  if (auto made = app.create_tray(options); !made) {
    error_log::report("zelt", "значок встреч: " + made.error(), "");
    return;
  }
  // Reached only with a tray item in place; without one the loop never starts and fetches no
  // calendar.
  runtime::spawn(run_loop(app));
}

void update(shell::App& app) {
  auto& s = state();
  Moment m;
  m.events = events();
  m.now = hooks().now();
  m.error = calendar_error();
  m.call_window = app.has_window(meetings::kCallLabel);
  if (!app.has_tray(kTrayId)) return;
  m.call_room = meetings::call_room();
  {
    std::lock_guard lock(s.alerted_mutex);
    // Copied so that plan runs without the lock; the insert below settles which reminders are
    // really new.
    m.alerted = s.alerted;
  }
  Plan p = plan(m);
  // The links change only after the menu is installed, so a failure leaves the old menu with its
  // own links. It also leaves the due reminders unmarked, and a later update can still raise them.
  if (auto installed = app.set_tray_menu(kTrayId, p.menu); !installed) {
    error_log::report("zelt", "меню встреч: " + installed.error(), "");
    return;
  }
  {
    std::lock_guard lock(s.links_mutex);
    s.links = std::move(p.links);
  }
  app.set_tray_title(kTrayId, p.title);
  for (auto& reminder : p.reminders) {
    bool fresh = false;
    {
      std::lock_guard lock(s.alerted_mutex);
      // The loop and a refresh from the menu may plan the same reminder at once; only the one
      // whose insert succeeds raises it.
      fresh = s.alerted.insert(reminder.key).second;
    }
    if (!fresh) continue;
    // Stored before the thread starts, so the alert cannot ask for its meeting too early.
    set_pending_alert(std::make_pair(reminder.link, reminder.subject));
    // The subject comes from the portal's or Exchange's calendar.
    std::fprintf(stderr, "[zelt] напоминание: «%s» началась, звонка нет\n", error_log::printable(reminder.subject).c_str());
    // A thread of its own keeps update from waiting for the alert; the query is moved in because
    // the plan is gone once update returns.
    std::thread([&app, query = std::move(reminder.query)] { show_alert(app, query); }).detach();
  }
}

asio::awaitable<void> refresh_calendar(shell::App& app) {
  // This copy keeps the calendar function alive across the await, even if set_hooks replaces it
  // meanwhile.
  const auto h = hooks();
  const int64_t now = h.now();
  const int64_t off = utc_offset(floor_div(now, 1000));
  // Local midnight as a UTC instant: at 07:00 UTC with an offset of three hours, ten hours are
  // taken off, giving 21:00 UTC of the day before.
  const int64_t midnight = now - floor_mod(now + off * 1000, kDayMs);
  const json answer = co_await h.calendar(static_cast<double>(midnight) / 1000.0,
                                          static_cast<double>(midnight + kDayMs) / 1000.0);
  auto& s = state();
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
    std::lock_guard lock(s.error_mutex);
    // The stored events are left alone, so a failed refresh does not empty the menu.
    s.error = answer["error"].get<std::string>();
    co_return;
  }
  {
    std::lock_guard lock(s.error_mutex);
    s.error.reset();
  }
  // An answer with neither an error nor a meetings array gives an empty list, which replaces the
  // old events.
  auto list = events_of(answer);
  {
    std::lock_guard lock(s.events_mutex);
    s.events = std::move(list);
  }
  meetings::remember_calendar(answer);
  // Shows the new events at once instead of on the loop's next turn.
  update(app);
}

void join(shell::App& app, const std::string& link) {
  auto parsed = api::RoomLink::parse(link);
  if (!parsed) {
    error_log::report("zelt", "ссылка встречи из календаря: " + parsed.error(), "");
    return;
  }
  hooks().join_room(app, std::move(parsed).value());
}

void on_menu(shell::App& app, const std::string& id) {
  if (id == "agenda-show-call") {
    std::thread([&app] { meetings::show_call(app); }).detach();
  } else if (id == "agenda-refresh") {
    // Spawned rather than run here, because refreshing ends in update, which must not run on the
    // main thread.
    runtime::spawn(refresh_calendar(app));
  } else if (id == "agenda-open") {
    meetings::open(app);
  } else {
    // The link is copied out so that the lock is released before join calls other code. Ids
    // without a link, such as the title's, find nothing and do nothing.
    std::optional<std::string> link;
    {
      auto& s = state();
      std::lock_guard lock(s.links_mutex);
      const auto it = std::find_if(s.links.begin(), s.links.end(), [&](const auto& p) { return p.first == id; });
      if (it != s.links.end()) link = it->second;
    }
    if (link) join(app, *link);
  }
}

void set_hooks(Hooks h) {
  auto& s = state();
  std::lock_guard lock(s.hooks_mutex);
  s.hooks = std::move(h);
}

Hooks hooks() {
  auto& s = state();
  std::lock_guard lock(s.hooks_mutex);
  // An empty calendar hook means nothing was set, and the whole set is replaced by the defaults;
  // hooks put in place without a calendar therefore lose their other fields too.
  if (!s.hooks.calendar) s.hooks = default_hooks();
  return s.hooks;
}

std::vector<Event> events() {
  auto& s = state();
  std::lock_guard lock(s.events_mutex);
  return s.events;
}

std::optional<std::string> calendar_error() {
  auto& s = state();
  std::lock_guard lock(s.error_mutex);
  return s.error;
}

std::vector<std::pair<std::string, std::string>> links() {
  auto& s = state();
  std::lock_guard lock(s.links_mutex);
  return s.links;
}

std::optional<std::pair<std::string, std::string>> take_pending_alert() {
  auto& s = state();
  std::lock_guard lock(s.pending_mutex);
  // Reading and clearing under one lock hands each stored alert out at most once.
  return std::exchange(s.pending, std::nullopt);
}

void set_pending_alert(std::optional<std::pair<std::string, std::string>> alert) {
  auto& s = state();
  std::lock_guard lock(s.pending_mutex);
  // There is a single slot: a new value replaces an alert not yet taken, and an empty one clears
  // it.
  s.pending = std::move(alert);
}

}  // namespace zelt::agenda
