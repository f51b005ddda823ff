#include "zelt/app/app.hpp"

#include "base/json_input.hpp"
#include "dev_env/dev_env.hpp"
#include "kimur_client_cert.h"
#include "error_log/error_log.hpp"
#include "shell/gtk_shell.hpp"
#include "zelt/agenda/agenda.hpp"
#include "zelt/agenda/alert.hpp"
#include "zelt/app/exit_work.hpp"
#include "zelt/app/key_store.hpp"
#include "zelt/app/page_commands.hpp"
#include "zelt/app/router.hpp"
#include "zelt/app/run_mode.hpp"
#include "zelt/app/startup.hpp"
#include "zelt/data/data_dir.hpp"
#include "zelt/kimur/link.hpp"
#include "zelt/meetings/call_commands.hpp"
#include "zelt/meetings/join.hpp"
#include "zelt/meetings/meetings_window.hpp"
#include "zelt/meetings/rooms.hpp"
#include "zelt/recordings/mix.hpp"
#include "zelt/recordings/recordings_window.hpp"
#include "zelt/recordings/store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zelt::app {
namespace {

// The subsystems as they stand in this build. Steps whose subsystem has not
// landed yet do nothing.
class RealSubsystems final : public Subsystems {
 public:
  // The application handle, set before the start-up hook runs; it lives as
  // long as the event loop, which ends the process.
  void set_app(shell::App& app) { m_app = &app; }

  std::filesystem::path data_dir() override { return zelt::data_dir(); }
  void connect_portal(const std::filesystem::path& data_dir) override {
    shell::App* app = m_app;
    if (!app) return;
    kimur::connect(kimur::LinkHost{
                       [app] {
                         const auto labels = app->window_labels();
                         return std::find(labels.begin(), labels.end(), "zelt-call") != labels.end();
                       },
                       [this, app] { app->post([this, app] { open_meetings(*app); }); },
                       [app](int code) { app->post([app, code] { app->request_exit(code); }); }},
                   data_dir);
  }
  std::shared_ptr<KeyStore> create_key_store(shell::App&, const std::filesystem::path& data_dir) override {
    return install_key_store(data_dir);
  }
  void start_key_thread(const std::filesystem::path& data_dir, bool embedded,
                        std::shared_ptr<KeyStore> store) override {
    if (!store) return;
    std::thread([data_dir, embedded, store] {
      wait_and_prepare_key(data_dir, embedded, *store,
                           KeyWait{60, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }});
    }).detach();
  }
  void resume_recordings(shell::App& app) override { recordings::resume(app); }
  void start_agenda(shell::App& app) override { agenda::start(app); }
  void open_meetings(shell::App& app) override { meetings::open(app); }
  void open_recordings(shell::App& app) override { recordings::open(app); }
  bool show_call(shell::App& app) override { return meetings::show_call(app); }
  void leave_before_exit() override { meetings::leave_before_exit(); }
  void end_work(int status) override { end_work_or_quit(status); }
  void start_probe() override { dev_env::var("KIMUR_ZELT_PROBE"); }

 private:
  shell::App* m_app = nullptr;
};

// The recordings' side of "zelt_recording_audio".
class StoredRecordings final : public RecordingAudio {
 public:
  std::optional<std::filesystem::path> folder_of(const std::string& id) override {
    return recordings::folder_in(recordings::recordings_root(), id);
  }
  std::string read_meta(const std::filesystem::path& folder) override {
    return recordings::read_meta(folder).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  result<MixedAudio> mix(const std::filesystem::path& folder, const std::string& meta_json) override {
    // A call of this process still writes the folder (or converts it after
    // its end): its tracks are not what the recording will hold. A
    // conversion of an older recording is waited for by the mix itself.
    if (recordings::folder_in_use(folder)) return fail(recordings::kSavingPlayRefused);
    auto mixed = recordings::mix(folder, json_input::parse(meta_json));
    if (!mixed) return fail(mixed.error());
    return MixedAudio{std::move(mixed.value().samples),
                      mixed.value().speech.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  }
};

// The window handlers of the page command.
Routes window_routes() {
  Routes routes;
  routes.call = [](shell::App& app, const CommandUrl& url) { meetings::call_command(app, url); };
  routes.meetings = [](shell::App& app, const CommandUrl& url) { meetings::command(app, url); };
  routes.alert = [](shell::App& app, const CommandUrl& url) { agenda::alert_command(app, url); };
  routes.recordings = [](shell::App& app, const CommandUrl& url) { recordings::command(app, url); };
  return routes;
}

}  // namespace

std::shared_ptr<RecordingAudio> recordings_audio() { return std::make_shared<StoredRecordings>(); }

shell::Handlers program_handlers(bool embedded, bool background_mode) {
  // A join hands the call the calendar meeting of its room.
  auto hooks = meetings::join_hooks();
  hooks.calendar_entry = [](const std::string& room_id) { return meetings::calendar_entry(room_id); };
  // Every change of the call rebuilds the agenda's menu (nothing standalone: no item).
  hooks.update_menu = [](shell::App& app) { agenda::update(app); };
  // Standalone, the call window's end brings the meetings window back
  // rather than leaving no window, which would end the client; embedded, the
  // portal and the agenda open it again when asked.
  if (!embedded) hooks.call_window_gone = [](shell::App& app) { meetings::open(app); };
  meetings::set_join_hooks(std::move(hooks));

  auto subsystems = std::make_shared<RealSubsystems>();
  shell::Handlers handlers;
  handlers.on_ready = [=](shell::App& app) {
    subsystems->set_app(app);
    return run_startup_hook(app, *subsystems, background_mode, embedded);
  };
  handlers.on_menu = [=](shell::App& app, const std::string& id) { on_menu(app, *subsystems, id); };
  handlers.on_window = [=](shell::App& app, const std::string& label, shell::WindowEvent event) {
    on_window(app, embedded, label, event);
  };
  handlers.on_run = [=](shell::App& app, shell::RunEvent& event) {
    on_run(app, *subsystems, embedded, event);
  };
  handlers.on_command = [routes = window_routes(), audio = recordings_audio()](
                            shell::App& app, const shell::PageCommand& command, shell::ReplyPtr reply) {
    return handle_page_command(app, routes, audio, command, reply);
  };
  return handlers;
}

int run(AppConfig config) {
  const bool embedded = kimur_data().has_value();
  auto handlers = program_handlers(embedded, background(embedded, args()));
  shell::ShellSettings settings{config.identifier, config.product_name, config.executable_name, config.assets};
  settings.can_sign = kimur_check_client_signing_access;
  auto status = shell::run_gtk(std::move(handlers), settings);
  if (!status) std::fprintf(stderr, "не удалось запустить Zelt: %s\n", status.error().c_str());
  const int code = status ? status.value() : 1;
  // The exit's handler has ended the work already, unless the shell never ran.
  end_work_or_quit(code);
  return code;
}

}  // namespace zelt::app
