/*
 * Brings the application up and reacts to its menu, window and run events by calling Subsystems,
 * which does the real work. run_startup_hook passes the data directory to the portal link, the key
 * store and the key thread, in that order, before recordings resume and windows open.
 * wait_and_prepare_key is the slow part, kept for that thread. In embedded mode on_window has
 * update_dock recount the windows when one is destroyed or gains focus.
 */
#include "zelt/app/startup.hpp"

#include "error_log/error_log.hpp"
#include "se_key_store.hpp"

#include <algorithm>
#include <thread>

namespace zelt::app {

result<void> run_startup_hook(shell::App& app, Subsystems& subsystems, bool background, bool embedded) {
  // A failed menu installation returns here, before any subsystem has been called.
  BOOST_OUTCOME_TRY(app.install_menu(shell::Submenu{
      "Zelt",
      {{"zelt-meetings", "Встречи…", "CmdOrCtrl+1"}, {"zelt-recordings", "Записи встреч…", "CmdOrCtrl+2"}}}));
  if (background) app.set_dock_visible(false);
  const auto data_dir = subsystems.data_dir();
  if (embedded) subsystems.connect_portal(data_dir);
  auto store = subsystems.create_key_store(app, data_dir);
  subsystems.start_key_thread(data_dir, embedded, std::move(store));
  subsystems.resume_recordings(app);
  if (embedded) subsystems.start_agenda(app);
  if (!background) subsystems.open_meetings(app);
  subsystems.start_probe();
  return ok();
}

void on_menu(shell::App& app, Subsystems& subsystems, const std::string& id) {
  if (id == "zelt-meetings") {
    subsystems.open_meetings(app);
  } else if (id == "zelt-recordings") {
    subsystems.open_recordings(app);
  }
}

void update_dock(shell::App& app, const std::optional<std::string>& leave_out) {
  const auto labels = app.window_labels();
  // With leave_out set to "a", the labels {"a", "b"} count as 1 and {"a"} as 0, so a window being
  // destroyed does not keep the icon even if its label is still listed.
  const auto count = std::count_if(labels.begin(), labels.end(),
                                   [&](const std::string& l) { return !leave_out || l != *leave_out; });
  app.set_dock_visible(count > 0);
}

void on_window(shell::App& app, bool embedded, const std::string& label, shell::WindowEvent event) {
  if (!embedded) return;
  if (event == shell::WindowEvent::Destroyed) {
    update_dock(app, label);
  } else if (event == shell::WindowEvent::FocusGained) {
    update_dock(app, std::nullopt);
  }
}

void on_run(shell::App& app, Subsystems& subsystems, bool embedded, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::Exit:
      subsystems.leave_before_exit();
      subsystems.end_work(event.exit_code.value_or(0));
      break;
    case shell::RunEventKind::ExitRequested:
      // Embedded, the portal owns the process: closing the last window must not quit.
      if (embedded && !event.exit_code) event.prevent_exit = true;
      break;
    case shell::RunEventKind::Reopen:
      if (!subsystems.show_call(app)) subsystems.open_meetings(app);
      break;
  }
}

void wait_and_prepare_key(const std::filesystem::path& data_dir, bool embedded, KeyStore& store,
                          const KeyWait& wait) {
  const auto key_file = data_dir / "local-audio" / "key.se";
  const auto present = [&] {
    // With an error_code, exists does not throw; a failed check counts as an absent file.
    std::error_code ec;
    return std::filesystem::exists(key_file, ec);
  };
  if (embedded) {
    // The portal writes the key file; the client never creates it here.
    for (int i = 0; i < wait.tries && !present(); ++i) wait.sleep(std::chrono::seconds(1));
    // Checked again because the loop may end on a sleep: with tries = 60, a file written during
    // the 60th sleep still counts.
    if (!present()) {
      error_log::report("zelt", "нет ключа «Zevire»: " + key_file.string());
      return;
    }
  }
  auto prepared = store.prepare();
  // A key made just now in the file store instead of the keyring says why.
  if (auto note = kimur::se::take_fallback_note()) error_log::report("zelt", *note);
  if (!prepared) error_log::report("zelt", "ключ записей недоступен: " + prepared.error());
}

}  // namespace zelt::app
