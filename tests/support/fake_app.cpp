/*
 * Keeps the core's requests to the shell in plain containers and answers its queries from state
 * that the test fills in. The windows map is the gate: geometry, title, navigation and script
 * requests for a label that isn't in it leave no trace, so a window has to be opened or added
 * first. Tray menus and titles likewise need create_tray to have stored the id. Queued functions
 * are swapped out of their containers before they run, so they can call back into the fake without
 * meeting a held m_mutex.
 */
#include "support/fake_app.hpp"

#include <algorithm>

namespace zelt::testing {

result<void> FakeApp::install_menu(const shell::Submenu& submenu) {
  menus.push_back(submenu);
  return ok();
}

void FakeApp::set_dock_visible(bool visible) { dock.push_back(visible); }

// A label that is already open is not opened twice: the request is noted in shown, the options of
// the first call stay, and the answer is false rather than an error.
result<bool> FakeApp::open_window(const shell::WindowOptions& options) {
  std::lock_guard lock(m_mutex);
  if (windows.count(options.label)) {
    shown.push_back(options.label);
    return false;
  }
  windows.emplace(options.label, options);
  opened.push_back(options.label);
  return true;
}

std::vector<std::string> FakeApp::window_labels() {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  // The map sorts by label, so windows opened as "b", "a" are listed as "a", "b"; the opened
  // vector has the order of opening.
  for (const auto& [label, _] : windows) out.push_back(label);
  return out;
}

bool FakeApp::has_window(const std::string& label) {
  std::lock_guard lock(m_mutex);
  return windows.count(label) > 0;
}

void FakeApp::show_window(const std::string& label) { shown.push_back(label); }

void FakeApp::close_window(const std::string& label) {
  std::lock_guard lock(m_mutex);
  // Noted even when no such window is open. Unlike destroy_window, closing never calls the
  // window's event handler.
  closed.push_back(label);
  windows.erase(label);
}

void FakeApp::destroy_window(const std::string& label) {
  // The handler is copied out because its window entry is erased, and called after the lock's
  // scope, since it may well ask has_window or open_window, which lock the same mutex.
  std::function<void(shell::WindowEvent)> on_event;
  {
    std::lock_guard lock(m_mutex);
    destroyed.push_back(label);
    const auto it = windows.find(label);
    if (it == windows.end()) return;
    on_event = it->second.on_event;
    windows.erase(it);
  }
  // As the shell does, when asked: the window's own handler hears of its destruction.
  if (on_event && destroy_events) on_event(shell::WindowEvent::Destroyed);
}

std::optional<shell::Monitor> FakeApp::primary_monitor() {
  std::lock_guard lock(m_mutex);
  return primary;
}

result<void> FakeApp::create_tray(const shell::TrayOptions& options) {
  std::lock_guard lock(m_mutex);
  // Checked before anything is stored, so after a refused creation has_tray still answers false
  // for a new id.
  if (tray_failure) return fail(*tray_failure);
  // Creating an id again replaces its options and empties its menu, while the titles recorded
  // earlier stay in tray_titles.
  trays[options.id] = options;
  tray_menus[options.id] = {};
  return ok();
}

bool FakeApp::has_tray(const std::string& id) {
  std::lock_guard lock(m_mutex);
  return trays.count(id) > 0;
}

result<void> FakeApp::set_tray_menu(const std::string& id, const std::vector<shell::MenuItem>& items) {
  std::lock_guard lock(m_mutex);
  // The prepared failure comes before the check of the id, so it is the answer for known and
  // unknown ids alike.
  if (tray_menu_failure) return fail(*tray_menu_failure);
  if (!trays.count(id)) return fail("нет значка " + id);
  tray_menus[id] = items;
  return ok();
}

void FakeApp::set_tray_title(const std::string& id, const std::string& title) {
  std::lock_guard lock(m_mutex);
  if (trays.count(id)) tray_titles[id].push_back(title);
}

std::vector<shell::MenuItem> FakeApp::tray_menu_now(const std::string& id) {
  std::lock_guard lock(m_mutex);
  // Uses find because operator[] would add an empty menu for an unknown id.
  const auto it = tray_menus.find(id);
  return it == tray_menus.end() ? std::vector<shell::MenuItem>{} : it->second;
}

std::vector<std::string> FakeApp::tray_titles_now(const std::string& id) {
  std::lock_guard lock(m_mutex);
  const auto it = tray_titles.find(id);
  return it == tray_titles.end() ? std::vector<std::string>{} : it->second;
}

void FakeApp::set_title(const std::string& label, const std::string& title) {
  std::lock_guard lock(m_mutex);
  if (const auto it = windows.find(label); it != windows.end()) it->second.title = title;
}

bool FakeApp::navigate(const std::string& label, const std::string& url) {
  std::lock_guard lock(m_mutex);
  if (!windows.count(label)) return false;
  navigations.emplace_back(label, url);
  return true;
}

void FakeApp::eval(const std::string& label, const std::string& script) {
  std::lock_guard lock(m_mutex);
  if (windows.count(label)) evals.push_back(Eval{label, script});
}

bool FakeApp::read_cookies(const std::string& label, std::function<void(std::vector<shell::Cookie>)> done) {
  // has_window takes and releases the lock by itself, so done runs without it. An entry in
  // cookies, even an empty list, is answered before this call returns; only a label with no entry
  // leaves the callback pending.
  if (!has_window(label)) return false;
  if (const auto it = cookies.find(label); it != cookies.end()) {
    done(it->second);
  } else {
    pending_cookie_reads.push_back(std::move(done));
  }
  return true;
}

void FakeApp::with_native_view(const std::string& label, std::function<void(void* view)> fn) {
  {
    std::lock_guard lock(m_mutex);
    if (!windows.count(label)) return;
    native_view_uses.push_back(label);
  }
  // Called before this method returns but outside the lock, so the function can use the fake.
  fn(nullptr);
}

std::optional<shell::Frame> FakeApp::window_frame(const std::string& label) {
  std::lock_guard lock(m_mutex);
  if (!windows.count(label)) return std::nullopt;
  const auto it = frames.find(label);
  if (it == frames.end()) return std::nullopt;
  return it->second;
}

std::optional<shell::Size> FakeApp::window_inner_size(const std::string& label) {
  std::lock_guard lock(m_mutex);
  if (!windows.count(label)) return std::nullopt;
  const auto it = frames.find(label);
  if (it == frames.end()) return std::nullopt;
  // The stored frame is the outer size: a 400x300 frame with 10x30 of decorations has an inner
  // size of 390x270. The count check keeps operator[] from adding an entry.
  const shell::Size frame = decorations.count(label) ? decorations[label] : shell::Size{};
  return shell::Size{it->second.width - frame.width, it->second.height - frame.height};
}

std::optional<shell::Monitor> FakeApp::window_monitor(const std::string& label) {
  std::lock_guard lock(m_mutex);
  if (!windows.count(label)) return std::nullopt;
  const auto it = monitors.find(label);
  if (it == monitors.end()) return std::nullopt;
  return it->second;
}

void FakeApp::set_min_size(const std::string& label, shell::Size logical) {
  std::lock_guard lock(m_mutex);
  if (!windows.count(label)) return;
  window_ops.push_back(label + " min " + std::to_string(logical.width) + "x" + std::to_string(logical.height));
}

void FakeApp::set_size(const std::string& label, shell::Size size, bool physical) {
  std::lock_guard lock(m_mutex);
  if (!windows.count(label)) return;
  // The text keeps the numbers as requested, before any scaling.
  window_ops.push_back(label + " size " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                       (physical ? " physical" : " logical"));
  // Only a logical size on a window with a known monitor is scaled: 380x260 at scale 2 becomes
  // 760x520, and decorations of 10x30 make the frame 770x550. The casts drop fractions, so a width
  // of 101 at 1.25 gives 126.
  const double scale = !physical && monitors.count(label) ? monitors[label].scale : 1;
  if (frames.count(label)) {
    const shell::Size frame = decorations.count(label) ? decorations[label] : shell::Size{};
    frames[label].width = static_cast<int>(size.width * scale) + frame.width;
    frames[label].height = static_cast<int>(size.height * scale) + frame.height;
  }
}

void FakeApp::move_window(const std::string& label, int x, int y) {
  std::lock_guard lock(m_mutex);
  if (!windows.count(label)) return;
  window_ops.push_back(label + " move " + std::to_string(x) + " " + std::to_string(y));
  // Without this check operator[] would invent a frame, and window_frame would start to answer for
  // a window the test gave none.
  if (frames.count(label)) {
    frames[label].x = x;
    frames[label].y = y;
  }
}

void FakeApp::set_keep_above(const std::string& label, bool on) {
  std::lock_guard lock(m_mutex);
  if (windows.count(label)) window_ops.push_back(label + " above " + (on ? "on" : "off"));
}

void FakeApp::set_all_workspaces(const std::string& label, bool on) {
  std::lock_guard lock(m_mutex);
  if (windows.count(label)) window_ops.push_back(label + " workspaces " + (on ? "on" : "off"));
}

void FakeApp::unminimize(const std::string& label) {
  std::lock_guard lock(m_mutex);
  if (windows.count(label)) window_ops.push_back(label + " unminimize");
}

std::vector<FakeApp::Eval> FakeApp::evals_now() {
  std::lock_guard lock(m_mutex);
  return evals;
}

std::vector<std::string> FakeApp::ops_of(const std::string& label) {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> out;
  // The space keeps "main" from matching the operations of "main2". For "main", "main move 1 2"
  // comes back as "move 1 2".
  const std::string prefix = label + " ";
  for (const auto& op : window_ops) {
    if (op.rfind(prefix, 0) == 0) out.push_back(op.substr(prefix.size()));
  }
  return out;
}

void FakeApp::post(std::function<void()> fn) {
  std::lock_guard lock(m_mutex);
  posted.push_back(std::move(fn));
}

void FakeApp::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(m_mutex);
  delayed.push_back(Delayed{delay, std::move(fn)});
}

void FakeApp::write_clipboard(std::string text) {
  if (!clipboard_refuses) clipboard = std::move(text);
}

void FakeApp::read_clipboard(std::function<void(std::optional<std::string>)> done) { done(clipboard); }

void FakeApp::request_exit(std::optional<int> code) { exit_requests.push_back(code); }

void FakeApp::add_window(const std::string& label) {
  shell::WindowOptions options;
  options.label = label;
  std::lock_guard lock(m_mutex);
  // emplace leaves a window that is already there untouched, and opened is not changed, so it
  // lists only what open_window opened.
  windows.emplace(label, std::move(options));
}

// Takes the whole queue in each pass and runs it unlocked, so that functions can post more; those
// form the next batch. With A and B queued and A posting C, the order is A, B, C. A function that
// posts itself each time would keep this loop from ending.
void FakeApp::run_posted() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(m_mutex);
      batch.swap(posted);
    }
    if (batch.empty()) return;
    for (auto& fn : batch) fn();
  }
}

// Runs one batch in the order it was queued, whatever the delays: a 500 ms function queued before
// a 100 ms one runs first. Functions that these schedule wait for the next call.
void FakeApp::run_delayed() {
  std::vector<Delayed> batch;
  {
    std::lock_guard lock(m_mutex);
    batch.swap(delayed);
  }
  for (auto& d : batch) d.fn();
}

}  // namespace zelt::testing
