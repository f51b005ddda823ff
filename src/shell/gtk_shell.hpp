// The GTK 3 and WebKitGTK implementation of the application shell.
#pragma once

#include "assets/assets.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <string>
#include <vector>

namespace zelt::shell {

// What the shell needs of the application's identity, as plain values.
struct ShellSettings {
  std::string identifier;       // the application identifier on the session bus
  std::string product_name;     // the application's name as the desktop shows it
  std::string executable_name;  // the program name; "kimur-zelt" when empty
  // Every page and file that the windows load, served by the shell's own scheme.
  assets::Table assets;
  // The platform's check that an identity's key may sign for a server
  // without asking the user; the web views offer a client certificate only
  // when it answers true (none: never).
  bool (*can_sign)(const char* identity_file, const char* server) = nullptr;
};

struct ShellOptions {
  // A second launch of the program activates the running one (the reopen
  // event) instead of starting anew. Tests that run side by side turn it off
  // so that their shells cannot reach each other over the session bus.
  bool unique = true;
  // Web-view data (cookies, caches) kept in memory only.
  bool ephemeral_data = false;
  // Hands an outside link (http, https, mailto, tel) to the system; by
  // default external::open. Tests record the links instead.
  std::function<void(const std::string& url)> open_external;
};

// Builds the GtkApplication with the handlers and runs its loop; answers the
// process exit status, or the error that kept the shell from starting.
result<int> run_gtk(Handlers handlers, const ShellSettings& config, ShellOptions options = {});

// The value of a script evaluated in a page: JSON text, or the error.
struct PageValue {
  bool ok = false;
  std::string text;
};

// Evaluates a script in the window's page and hands its value (for
// inspecting a page in diagnostics and tests). Main thread; done gets an
// error when the window is missing or the script fails.
void query_page(App& app, const std::string& label, const std::string& script,
                std::function<void(PageValue)> done);

// What a status-area item shows now: its menu and the text beside its icon
// (diagnostics and tests). Main thread.
std::vector<MenuItem> tray_menu(App& app, const std::string& id);
std::string tray_title(App& app, const std::string& id);

}  // namespace zelt::shell
