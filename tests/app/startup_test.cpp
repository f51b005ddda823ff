/*
 * Drives the start-up hook, the run, menu and window handlers, the wait for the key and the
 * command-line checks against doubles that only record. The doubles append a short string per
 * call, and the tests compare whole lists, so a step that is added, lost or moved makes them fail.
 * Shell calls and subsystem calls go to separate lists, so the order between the two is checked
 * only where a failed menu must stop the hook. The key wait gets a sleep that merely counts, which
 * lets its sixty tries run at once.
 */
#include "zelt/app/run_mode.hpp"
#include "zelt/app/startup.hpp"

#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace zelt;
using zelt::testing::ScopedEnv;
using zelt::testing::TempDir;

// The recording shell, with the calls this test looks at kept in one list.
class RecordingApp final : public zelt::testing::FakeApp {
 public:
  // Records the menu before it may fail, so the list shows the attempt even when the hook is told
  // that it failed. Id, text and accelerator are joined into one string, so a change in any of
  // them shows up.
  result<void> install_menu(const shell::Submenu& submenu) override {
    calls.push_back("menu:" + submenu.title);
    for (const auto& item : submenu.items) calls.push_back("item:" + item.id + ":" + item.text + ":" + item.accelerator);
    if (fail_menu) return fail("меню не поставлено");
    return ok();
  }
  void set_dock_visible(bool visible) override { calls.push_back(visible ? "dock:on" : "dock:off"); }
  // Returns what the test put in labels. Nothing here removes a label when a window closes, which
  // the dock test relies on.
  std::vector<std::string> window_labels() override { return labels; }

  std::vector<std::string> calls;
  std::vector<std::string> labels;
  bool fail_menu = false;
};

// Counts the call before choosing the result, so failed attempts are seen too. An empty failure
// text means that preparing succeeds.
class RecordingStore final : public app::KeyStore {
 public:
  result<void> prepare() override {
    ++prepared;
    if (!failure.empty()) return fail(failure);
    return ok();
  }
  int prepared = 0;
  std::string failure;
};

// Writes the arguments into the recorded strings, so a wrong directory or mode fails the
// comparison just like a wrong step. The fixed "/data" shows that the steps after data_dir() are
// given the directory it returned.
class RecordingSubsystems final : public app::Subsystems {
 public:
  std::filesystem::path data_dir() override {
    calls.push_back("data_dir");
    return "/data";
  }
  void connect_portal(const std::filesystem::path& dir) override { calls.push_back("portal:" + dir.string()); }
  std::shared_ptr<app::KeyStore> create_key_store(shell::App&, const std::filesystem::path& dir) override {
    calls.push_back("key_store:" + dir.string());
    return store;
  }
  // Starts no thread. It compares the pointer it gets with the store handed out by
  // create_key_store, because a thread that prepared another store would leave the one in use
  // without its key.
  void start_key_thread(const std::filesystem::path& dir, bool embedded, std::shared_ptr<app::KeyStore> s) override {
    calls.push_back("key_thread:" + dir.string() + (embedded ? ":embedded" : ":standalone") +
                    (s == store ? ":same-store" : ":other-store"));
  }
  void resume_recordings(shell::App&) override { calls.push_back("resume"); }
  void start_agenda(shell::App&) override { calls.push_back("agenda"); }
  void open_meetings(shell::App&) override { calls.push_back("meetings"); }
  void open_recordings(shell::App&) override { calls.push_back("recordings"); }
  // The answer decides what a reopen does next: false makes the handler open the meetings window.
  bool show_call(shell::App&) override {
    calls.push_back("show_call");
    return has_call;
  }
  void leave_before_exit() override { calls.push_back("leave"); }
  void end_work(int status) override { calls.push_back("end_work:" + std::to_string(status)); }
  void start_probe() override { calls.push_back("probe"); }

  std::vector<std::string> calls;
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  bool has_call = false;
};

using Calls = std::vector<std::string>;

// Embedded adds the portal connection, before the key store is created, and the agenda, after the
// recordings are resumed. Background leaves out the meetings window and hides the dock icon
// instead.
TEST(StartupHook, RunsItsStepsInOrderForEachMode) {
  const Calls menu = {"menu:Zelt", "item:zelt-meetings:Встречи…:CmdOrCtrl+1",
                      "item:zelt-recordings:Записи встреч…:CmdOrCtrl+2"};
  struct Case {
    bool background;
    bool embedded;
    Calls shell_calls;
    Calls steps;
  };
  // Background without embedded is not listed, since app::background answers false for it. The
  // third case builds its shell calls from a copy of menu, so the shared list stays as it is for
  // the others.
  const Case cases[] = {
      {false, false, menu,
       {"data_dir", "key_store:/data", "key_thread:/data:standalone:same-store", "resume", "meetings", "probe"}},
      {false, true, menu,
       {"data_dir", "portal:/data", "key_store:/data", "key_thread:/data:embedded:same-store", "resume", "agenda",
        "meetings", "probe"}},
      {true, true, [&] { auto c = menu; c.push_back("dock:off"); return c; }(),
       {"data_dir", "portal:/data", "key_store:/data", "key_thread:/data:embedded:same-store", "resume", "agenda",
        "probe"}},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    RecordingSubsystems subsystems;
    ASSERT_TRUE(app::run_startup_hook(app, subsystems, c.background, c.embedded));
    EXPECT_EQ(app.calls, c.shell_calls);
    EXPECT_EQ(subsystems.calls, c.steps) << "background=" << c.background << " embedded=" << c.embedded;
  }
}

// The menu comes first, and its failure ends the hook before data_dir() is even asked. No thread
// or window is then left behind by a start that failed.
TEST(StartupHook, MenuFailureFailsTheHookBeforeAnyOtherStep) {
  RecordingApp app;
  app.fail_menu = true;
  RecordingSubsystems subsystems;
  EXPECT_FALSE(app::run_startup_hook(app, subsystems, false, false));
  EXPECT_TRUE(subsystems.calls.empty());
}

// Only an exit request without a code, while embedded, is held back. A request with a code goes
// through even when the code is 0, so the handler must test whether a code is present and not
// whether it is non-zero.
TEST(RunEvents, ExitRules) {
  struct Case {
    bool embedded;
    std::optional<int> code;
    bool prevented;
  };
  for (const auto& c : {Case{true, std::nullopt, true}, Case{true, 0, false}, Case{false, std::nullopt, false},
                        Case{false, 3, false}}) {
    RecordingApp app;
    RecordingSubsystems subsystems;
    shell::RunEvent event{shell::RunEventKind::ExitRequested, c.code};
    // The handler answers by changing the event it is given, so the event has to be a variable
    // that can be read afterwards.
    app::on_run(app, subsystems, c.embedded, event);
    EXPECT_EQ(event.prevent_exit, c.prevented);
  }

  RecordingApp app;
  RecordingSubsystems subsystems;
  // The exit stops the call, then waits for the work and stops the threads,
  // with the status the process will end with.
  shell::RunEvent exit{shell::RunEventKind::Exit, 3};
  app::on_run(app, subsystems, false, exit);
  EXPECT_EQ(subsystems.calls, (Calls{"leave", "end_work:3"}));
}

// show_call is asked first in both cases. If it finds a call, meetings stay closed; otherwise they
// open, so a reopen always has a visible result.
TEST(RunEvents, ReopenShowsTheCallOrOpensMeetings) {
  for (const bool has_call : {true, false}) {
    RecordingApp app;
    RecordingSubsystems subsystems;
    subsystems.has_call = has_call;
    shell::RunEvent event{shell::RunEventKind::Reopen};
    app::on_run(app, subsystems, true, event);
    EXPECT_EQ(subsystems.calls, (has_call ? Calls{"show_call"} : Calls{"show_call", "meetings"}));
  }
}

// The ids are the ones the start-up hook gave its menu items. An id that belongs to neither, such
// as "quit", is ignored without an error.
TEST(MenuEvents, ItemsOpenTheirWindows) {
  RecordingApp app;
  RecordingSubsystems subsystems;
  app::on_menu(app, subsystems, "zelt-meetings");
  app::on_menu(app, subsystems, "zelt-recordings");
  app::on_menu(app, subsystems, "quit");
  EXPECT_EQ(subsystems.calls, (Calls{"meetings", "recordings"}));
}

// The label of the destroyed window is still in the list when the event arrives, yet the dock icon
// is hidden, so the handler must leave that window out when it looks for others. Gaining focus
// shows the icon again, losing it does nothing, and the two standalone events add no calls: five
// events, two entries.
TEST(WindowEvents, DockFollowsWindowsOnlyWhenEmbedded) {
  RecordingApp app;
  app.labels = {"zelt-call"};
  app::on_window(app, true, "zelt-call", shell::WindowEvent::Destroyed);
  app::on_window(app, true, "zelt-call", shell::WindowEvent::FocusGained);
  app::on_window(app, true, "zelt-call", shell::WindowEvent::FocusLost);
  app::on_window(app, false, "zelt-call", shell::WindowEvent::Destroyed);
  app::on_window(app, false, "zelt-call", shell::WindowEvent::FocusGained);
  EXPECT_EQ(app.calls, (Calls{"dock:off", "dock:on"}));
}

class KeyWaitTest : public ::testing::Test {
 protected:
  std::filesystem::path key_file() const { return m_data.path() / "local-audio" / "key.se"; }
  TempDir m_home;
  // Takes its value from m_home, so it must stay declared after it.
  ScopedEnv m_env{"HOME", m_home.path().c_str()};
  TempDir m_data;
  RecordingStore m_store;
  int m_sleeps = 0;
};

// The data directory is empty, so a wait would have shown up as sleeps. Standalone goes straight
// to the store.
TEST_F(KeyWaitTest, StandalonePreparesAtOnce) {
  app::wait_and_prepare_key(m_data.path(), false, m_store, {60, [&](auto) { ++m_sleeps; }});
  EXPECT_EQ(m_store.prepared, 1);
  EXPECT_EQ(m_sleeps, 0);
}

TEST_F(KeyWaitTest, EmbeddedWaitsForThePortalsKeyFile) {
  app::wait_and_prepare_key(m_data.path(), true, m_store, {60, [&](auto) {
                              // The file is created inside the tenth sleep, so the check that
                              // follows finds it and the count stops at 10.
                              if (++m_sleeps == 10) {
                                std::filesystem::create_directories(key_file().parent_path());
                                zelt::testing::write_file(key_file(), "k");
                              }
                            }});
  EXPECT_EQ(m_sleeps, 10);
  EXPECT_EQ(m_store.prepared, 1);
}

// The callback never writes the file, so all sixty tries are used up. The store is left untouched,
// and the record carries the "[zelt]" prefix and the full path of the awaited file.
TEST_F(KeyWaitTest, EmbeddedGivesUpAfterSixtyTriesWithOneRecord) {
  ::testing::internal::CaptureStderr();
  app::wait_and_prepare_key(m_data.path(), true, m_store, {60, [&](auto) { ++m_sleeps; }});
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(m_sleeps, 60);
  EXPECT_EQ(m_store.prepared, 0);
  EXPECT_NE(err.find("[zelt] нет ключа «Zevire»: " + key_file().string()), std::string::npos) << err;
}

TEST_F(KeyWaitTest, PreparationFailureIsRecorded) {
  m_store.failure = "ключ испорчен";
  ::testing::internal::CaptureStderr();
  // A failed prepare() does not stop the caller; the store's own text is appended to the record so
  // that the cause is not lost.
  app::wait_and_prepare_key(m_data.path(), false, m_store, {60, [&](auto) {}});
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zelt] ключ записей недоступен: ключ испорчен"), std::string::npos) << err;
}

// The value is whatever argument follows the first exact match. The search includes the first
// argument, so {"--kimur-data", "prog"} gives "prog". A flag at the very end has no value, and the
// form with "=" is a different string and does not match.
TEST(RunMode, FlagValueTakesTheFirstOccurrenceOnly) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {{"prog", "--kimur-data", "/a"}, "/a"},
      {{"prog", "--kimur-data", "/a", "--kimur-data", "/b"}, "/a"},
      {{"prog", "--kimur-data"}, std::nullopt},
      {{"prog"}, std::nullopt},
      {{"--kimur-data", "prog"}, "prog"},
      {{"prog", "--kimur-data=/a"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::flag_value(c.args, "--kimur-data"), c.value);
}

// Both conditions are needed: with the flag but not embedded the answer is false, and so it is
// when embedded without the flag.
TEST(RunMode, BackgroundOnlyWhenEmbedded) {
  const std::vector<std::string> args = {"prog", "--background", "--kimur-data", "/d"};
  EXPECT_TRUE(app::background(true, args));
  EXPECT_FALSE(app::background(false, args));
  EXPECT_FALSE(app::background(true, {"prog", "--kimur-data", "/d"}));
}

// Being inside an .app bundle is not enough: the same program under Contents/MacOS is not
// embedded, under Contents/Helpers it is.
TEST(RunMode, EmbeddedPathNeedsHelpersFolderOfABundle) {
  EXPECT_TRUE(app::embedded_path("/Applications/Кимур.app/Contents/Helpers/kimur-zelt"));
  EXPECT_FALSE(app::embedded_path("/opt/Кимур.app/Contents/MacOS/kimur-zelt"));
  EXPECT_FALSE(app::embedded_path("/usr/bin/kimur-zelt"));
}

// The result reads the other way round from a usual check: no value means the directory is
// accepted, a value means it is refused. A directory that does not exist is refused as well.
TEST(RunMode, DataDirectoryMustBeOwnedAndPrivate) {
  TempDir dir;
  EXPECT_EQ(app::untrusted_data_dir(dir.path()), std::nullopt);
  // Adds group write and keeps the other permission bits, so this one bit alone accounts for the
  // changed answer.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::group_write, std::filesystem::perm_options::add);
  EXPECT_TRUE(app::untrusted_data_dir(dir.path()).has_value());
  EXPECT_TRUE(app::untrusted_data_dir(dir.path() / "missing").has_value());
}

}  // namespace
