// The start-up hook and the shell's event handlers: they bring up every
// subsystem in a fixed order and decide what menus, windows and exit requests do.
#pragma once

#include "base/result.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace zelt::app {

// The key store as the start-up sees it: shared by the shell's state, the
// recordings' cipher and the recording-key thread.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual result<void> prepare() = 0;
};

// The subsystems that the start-up hook and the handlers call. The real ones
// are wired in app.cpp; tests record the calls.
class Subsystems {
 public:
  virtual ~Subsystems() = default;
  virtual std::filesystem::path data_dir() = 0;
  virtual void connect_portal(const std::filesystem::path& data_dir) = 0;
  // Creates the key store for the data directory, keeps it as application
  // state and installs it as the recordings' record cipher.
  virtual std::shared_ptr<KeyStore> create_key_store(shell::App& app, const std::filesystem::path& data_dir) = 0;
  virtual void start_key_thread(const std::filesystem::path& data_dir, bool embedded,
                                std::shared_ptr<KeyStore> store) = 0;
  virtual void resume_recordings(shell::App& app) = 0;
  virtual void start_agenda(shell::App& app) = 0;
  virtual void open_meetings(shell::App& app) = 0;
  virtual void open_recordings(shell::App& app) = 0;
  virtual bool show_call(shell::App& app) = 0;
  virtual void leave_before_exit() = 0;
  // After leave_before_exit: waits for what must not be cut short and stops
  // the process's threads (ending the process with the status when they do
  // not stop).
  virtual void end_work(int status) = 0;
  virtual void start_probe() = 0;
};

// The start-up hook, in its fixed order.
result<void> run_startup_hook(shell::App& app, Subsystems& subsystems, bool background, bool embedded);

void on_menu(shell::App& app, Subsystems& subsystems, const std::string& id);
void on_window(shell::App& app, bool embedded, const std::string& label, shell::WindowEvent event);
void on_run(shell::App& app, Subsystems& subsystems, bool embedded, shell::RunEvent& event);

// Counts the web-view windows, leaving out one label, and shows or hides the Dock icon.
void update_dock(shell::App& app, const std::optional<std::string>& leave_out);

// The recording-key thread's body: in embedded mode waits up to tries × pause
// for the portal's key file, then prepares the store.
struct KeyWait {
  int tries = 60;
  std::function<void(std::chrono::milliseconds)> sleep;
};
void wait_and_prepare_key(const std::filesystem::path& data_dir, bool embedded, KeyStore& store,
                          const KeyWait& wait);

}  // namespace zelt::app
