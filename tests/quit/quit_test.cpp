// The whole program's handlers in processes of their own, against the call
// double with its media server: a join, a real call with the own voice
// recorded and a remote participant's voice tapped, the user leaving, and
// «Выход» (Ctrl+Q on the keyboard). Leaving brings the meetings window back
// and the program goes on; quitting ends it without a crash, and only once
// the left call's recording is finished. Run again and again, since what it
// guards against (threads still running while the process tears down) shows
// only now and then.
#include "local_audio/local_audio.hpp"
#include "media/engine.hpp"
#include "shell/gtk_shell.hpp"
#include "support/call_double.hpp"
#include "support/child.hpp"
#include "support/double_process.hpp"
#include "support/private_display.hpp"
#include "support/pulse_server.hpp"
#include "support/rerun.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"
#include "support/test_shell.hpp"
#include "system_audio/native_capture.hpp"
#include "trust/trust.hpp"
#include "zelt/api/api.hpp"
#include "zelt/app/app.hpp"
#include "zelt/app/config.hpp"
#include "zelt/app/exit_work.hpp"
#include "zelt/call/call.hpp"
#include "zelt/call/media_plane.hpp"
#include "zelt/data/data_dir.hpp"
#include "zelt/login/login.hpp"
#include "zelt/meetings/join.hpp"
#include "zelt/session/session_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zelt::testing::Child;
using zelt::testing::ChildOptions;

constexpr const char* kRoom = "room-quit";

// How many join, leave and quit cycles: ZELT_QUIT_CYCLES, else 20 in the
// sanitizer build (where timing differs most) and 3 in the normal one.
int cycles() {
  if (const char* set = std::getenv("ZELT_QUIT_CYCLES")) return std::max(1, std::atoi(set));
#if defined(__SANITIZE_ADDRESS__)
  return 20;
#else
  return 3;
#endif
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The meetings page of this test: it only says that it has loaded (a command
// the meetings window ignores), so that nothing reaches for a calendar.
constexpr const char* kMeetingsPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Встречи</title>"
    "<script src=\"/zelt-quit-test.js\"></script><p>Встречи</p>";
constexpr const char* kMeetingsScript =
    "window.addEventListener('DOMContentLoaded', () => window.kimur.invoke('kimur_cmd', "
    "{url: 'kimur-cmd://zelt/page-loaded'}));";

std::string invoke(const std::string& url) {
  return "window.kimur.invoke('kimur_cmd', {url: '" + url + "'})";
}

// What the child saw of the pages' commands.
struct Seen {
  std::mutex mutex;
  int meetings_loads = 0;
  int call_pages_ready = 0;  // the call page says "/ready" once it has loaded
  bool meetings_focused = false;  // the meetings window has the keyboard
};

// The files of the folder whose names end with the suffix.
std::vector<fs::path> files_ending(const fs::path& folder, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(entry.path());
    }
  }
  return out;
}

uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// One cycle, in the child: the program from its start-up to its exit.
void run_program(int port) {
  const std::string origin = std::string("https://") + zelt::testing::kCallDoubleHost + ":" + std::to_string(port);
  trust::add_test_anchors(std::getenv("ZELT_QUIT_CA"));
  // A session that the service accepts, saved as the last run left it.
  const fs::path data = zelt::data_dir();
  {
    auto store = local_audio::LocalAudio::create(data);
    ASSERT_TRUE(store->prepare());
    zelt::save_session_plain(zelt::session_path(), store, zelt::api::session_json({"saved-token", {}}));
  }
  zelt::SignInSettings sign_in;
  sign_in.service_origin = origin;
  sign_in.sign_on_host = "localhost";
  zelt::set_sign_in_settings(sign_in);

  // As main: the media engine (with stand-ins for the call's microphone and
  // speakers; the own voice comes through the capture helper from the
  // test's sound server), its preparation on a thread of its own, the media plane.
  zelt::media::install_engine({"audiotestsrc is-live=true wave=sine freq=500 volume=0.5", "fakesink sync=true"});
  zelt::media::start_engine();
  trust::start_preparing_store();
  zelt::call::install_media_engine(zelt::call::media_plane());
  system_audio::set_development_helper(fs::path(ZELT_TEST_BINARY_DIR) / "kimur-audio-tap");

  // The program's handlers; only the call's services are the double's.
  auto handlers = zelt::app::program_handlers(false, false);
  auto hooks = zelt::meetings::join_hooks();
  hooks.start_call = [port](zelt::api::ZeltApi, zelt::api::RoomLink link, std::string title, std::string name,
                            fs::path dir, json calendar) {
    return zelt::call::start(zelt::testing::call_double_services(port), zelt::call::Room{link.room, link.password},
                             std::move(title), std::move(name), std::move(dir), std::move(calendar));
  };
  zelt::meetings::set_join_hooks(hooks);
  std::atomic<zelt::shell::App*> shell{nullptr};
  auto seen = std::make_shared<Seen>();
  handlers.on_ready = [&shell, ready = handlers.on_ready](zelt::shell::App& app) {
    shell = &app;
    return ready(app);
  };
  handlers.on_command = [seen, command = handlers.on_command](zelt::shell::App& app, const zelt::shell::PageCommand& c,
                                                              zelt::shell::ReplyPtr reply) {
    {
      std::lock_guard lock(seen->mutex);
      if (c.label == "zelt-meetings" && c.args_json.find("page-loaded") != std::string::npos) ++seen->meetings_loads;
      if (c.label == "zelt-call" && c.args_json.find("kimur-cmd://zelt-call/ready") != std::string::npos) {
        ++seen->call_pages_ready;
      }
    }
    return command(app, c, reply);
  };
  handlers.on_window = [seen, on_window = handlers.on_window](zelt::shell::App& app, const std::string& label,
                                                              zelt::shell::WindowEvent event) {
    if (label == "zelt-meetings") {
      std::lock_guard lock(seen->mutex);
      if (event == zelt::shell::WindowEvent::FocusGained) seen->meetings_focused = true;
      if (event == zelt::shell::WindowEvent::FocusLost || event == zelt::shell::WindowEvent::Destroyed) {
        seen->meetings_focused = false;
      }
    }
    on_window(app, label, event);
  };
  const auto focused = [seen] {
    std::lock_guard lock(seen->mutex);
    return seen->meetings_focused;
  };
  const auto loads = [seen] {
    std::lock_guard lock(seen->mutex);
    return seen->meetings_loads;
  };
  const auto call_page_ready = [seen] {
    std::lock_guard lock(seen->mutex);
    return seen->call_pages_ready > 0;
  };

  std::thread scenario([&] {
    if (!wait_for([&] { return shell.load() && loads() == 1; }, 60s)) {
      ADD_FAILURE() << "no meetings page";
      if (shell.load()) shell.load()->request_exit(2);
      return;
    }
    zelt::shell::App& app = *shell.load();
    const auto give_up = [&](int code) { app.request_exit(code); };
    app.eval("zelt-meetings", invoke(std::string("kimur-cmd://zelt/join?roomId=") + kRoom + "&title=Цикл"));

    // The call runs and its page has loaded; the microphone goes on and
    // both voices reach their files.
    std::shared_ptr<zelt::call::Call> call;
    if (!wait_for([&] {
          call = zelt::meetings::current_call();
          return call && call->snapshot()["status"] == "В встрече" && call_page_ready();
        }, 60s)) {
      ADD_FAILURE() << "the call did not start";
      return give_up(2);
    }
    app.eval("zelt-call", invoke("kimur-cmd://zelt-call/mic?on=1"));
    std::optional<fs::path> folder;
    const bool recorded = wait_for([&] {
      {
        std::lock_guard lock(call->state()->mutex);
        folder = call->state()->value.folder;
      }
      if (!folder) return false;
      const auto own = files_ending(*folder, ".pcm.enc");
      return own.size() == 1 && size_of(own[0]) > 40'000 && !files_ending(*folder, ".opus.enc").empty();
    }, 60s);
    if (!recorded) {
      std::string listing;
      std::error_code ec;
      if (folder) {
        for (const auto& entry : fs::directory_iterator(*folder, ec)) {
          listing += " " + entry.path().filename().string() + ":" + std::to_string(size_of(entry.path()));
        }
      }
      ADD_FAILURE() << "the voices were not recorded:" << listing;
      return give_up(2);
    }

    // «Выйти»: the call window goes, the meetings window comes back and the
    // program goes on.
    app.eval("zelt-call",
             "document.getElementById('leave').click();"
             "if (!document.getElementById('leave-menu').hidden) document.getElementById('leave-only').click();");
    if (!wait_for([&] { return !app.has_window("zelt-call") && loads() == 2; }, 30s)) {
      ADD_FAILURE() << "the meetings window did not come back after leaving";
      return give_up(2);
    }
    EXPECT_TRUE(app.has_window("zelt-meetings"));

    // «Выход» with the keyboard, once the meetings window has it.
    const auto xdotool = [](std::vector<std::string> args) {
      ChildOptions options;
      options.program = "/usr/bin/xdotool";
      options.args = std::move(args);
      options.env = {{"DISPLAY", std::getenv("DISPLAY")}};
      options.stderr_to = zelt::testing::Stderr::DevNull;
      Child child(options);
      return child.wait(30s);
    };
    // The window manager gives a new window the keyboard by itself; the
    // activation only makes sure of it (its own wait may run out on a busy
    // machine: the window's focus event is what counts).
    if (!focused()) xdotool({"search", "--sync", "--name", "^Встречи Zelt$", "windowactivate", "--sync"});
    if (!wait_for(focused, 20s)) {
      ADD_FAILURE() << "the meetings window did not get the keyboard";
      return give_up(2);
    }
    EXPECT_EQ(xdotool({"key", "ctrl+q"}), 0);
  });

  zelt::app::AppConfig config;
  {
    auto built = zelt::app::build_config();
    ASSERT_TRUE(built) << built.error();
    config = std::move(built).value();
  }
  config.assets.add_plain("/zelt.html", kMeetingsPage);
  config.assets.add_plain("/zelt-quit-test.js", kMeetingsScript);
  zelt::shell::ShellSettings settings{"ru.kimur.zelt.test.quit", config.product_name, config.executable_name,
                                      config.assets};
  const auto begun = std::chrono::steady_clock::now();
  auto status = zelt::testing::run_test_shell(std::move(handlers), settings);
  scenario.join();
  // As the program's run: the exit's handler has ended the work already.
  zelt::app::end_work_or_quit(1);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status.value(), 0);
  std::fprintf(stderr, "[test] the program ran %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - begun)
                                          .count()));
  // The process now ends by returning from main, as the program does.
}

TEST(QuitCycles, LeavingKeepsTheProgramAndQuittingFinishesTheRecordingWithoutACrash) {
  if (const auto value = zelt::testing::rerun_value()) {
    run_program(std::stoi(*value));
    return;
  }
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
  // A display with a window manager, so that a window can be given the
  // keyboard as on a desktop.
  if (auto failed = zelt::testing::private_display().start()) GTEST_SKIP() << *failed;

  zelt::testing::TempDir world;
  zelt::testing::TestCa ca("Zelt Test Root");
  zelt::testing::write_private_file(world / "ca.pem", ca.cert_pem());
  auto double_process = zelt::testing::start_call_double(world / "double", ca);
  const int port = double_process->hello()["port"];
  // What the sign-in and the join ask of the service besides the call.
  zelt::testing::write_file(world / "double" / "script.json", json{{"routes", json::array({
      {{"path", "/room/owned"}, {"responses", {{{"json", {{"rooms", json::array()}}}}}}},
      {{"path", "/auth/navri/refresh"}, {"responses", {{{"json", {{"token", "saved-token"}}}}}}},
      {{"path", "/user/info"}, {"responses", {{{"json", {{"name", "Анна"}}}}}}},
  })}}.dump());
  // A participant whose voice the calls tap, and a sound server whose
  // default input plays a tone for the own voice.
  double_process->command({{"cmd", "add"}, {"room", kRoom}, {"identity", "u-2"}, {"name", "Вера"}, {"video", true}});
  zelt::testing::PulseServer pulse({"module-sine-source source_name=tone frequency=440"});

  const int count = cycles();
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1) + " of " + std::to_string(count));
    const fs::path home = world / ("home-" + std::to_string(i));
    fs::create_directories(home);
    const auto run = zelt::testing::rerun_current_test(
        std::to_string(port), 180s,
        {{"HOME", home.string()},
         {"XDG_DATA_HOME", (home / "share").string()},
         {"XDG_CACHE_HOME", (home / "cache").string()},
         {"XDG_CONFIG_HOME", (home / "config").string()},
         {"KIMUR_SE_STORE", "file"},
         {"ZELT_QUIT_CA", (world / "ca.pem").string()}});
    const auto tail = run.err.substr(run.err.size() > 6000 ? run.err.size() - 6000 : 0);
    ASSERT_TRUE(run.status) << "the program did not end\n" << tail;
    ASSERT_EQ(*run.status, 0) << tail;

    // Once the process has ended, its call's folder is finished: the end
    // written, the own voice converted, the remote voice listed.
    const fs::path calls = home / "share" / "ru.kimur.zelt" / "zelt-calls";
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(calls)) folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1u) << tail;
    std::ifstream in(folders[0] / "meeting.json");
    const json meta = json::parse(in, nullptr, false);
    ASSERT_TRUE(meta.is_object()) << tail;
    EXPECT_TRUE(meta["endedAt"].is_number()) << meta.dump(2);
    std::set<std::string> listed;
    for (const auto& track : meta.value("tracks", json::array())) listed.insert(track.value("file", ""));
    EXPECT_EQ(listed.count("u-2.opus.enc"), 1u) << meta.dump(2);
    EXPECT_EQ(files_ending(folders[0], ".aac.enc").size(), 1u) << meta.dump(2);
    EXPECT_TRUE(files_ending(folders[0], ".pcm.enc").empty()) << "the own voice was left raw";
    for (const auto& aac : files_ending(folders[0], ".aac.enc")) {
      EXPECT_EQ(listed.count(aac.filename().string()), 1u) << meta.dump(2);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
