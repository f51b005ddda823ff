/*
 * Brings up an X server and a window manager as child processes and checks each from outside
 * before going on. start reads the display number from the server's stderr, connects until the
 * server accepts, then runs openbox until its mark shows on the root window, all under one
 * deadline of 20 seconds. Only then does it store the name and change this process's DISPLAY; the
 * children get theirs through a copied environment.
 */
#include "support/private_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

extern char** environ;

namespace zelt::testing {
namespace {

std::map<std::string, std::string> environment_with(const std::string& display) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["DISPLAY"] = display;
  return env;
}

// The display number Xvfb writes (as a line of digits) once it accepts clients.
std::optional<std::string> display_number(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // A line without its line feed may still be growing: the server may have written only the "1"
    // of "12", so nothing is taken from it yet.
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
    start = end + 1;
  }
  return std::nullopt;
}

bool accepts_clients(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x) XCloseDisplay(x);
  return x != nullptr;
}

// Whether a window manager that follows the desktop conventions runs on the display.
bool manager_running(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  // A manager that follows the conventions keeps this property on the root window, holding the id
  // of a window of its own. Exactly one value of type WINDOW is required, so a missing property
  // does not count.
  const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                        &after, &data) == Success &&
                     type == XA_WINDOW && count == 1;
  if (data) XFree(data);
  XCloseDisplay(x);
  return found;
}

}  // namespace

std::optional<std::string> PrivateDisplay::start(const std::string& screen) {
  // A display that already runs is kept, and the screen argument then has no effect.
  if (!m_name.empty()) return std::nullopt;
  // Descriptor 2 is the server's stderr, so the number arrives in the same pipe as its messages,
  // and display_number has to pick out the line of digits. With -displayfd the server chooses a
  // free number itself, which lets several tests run side by side.
  m_server = std::make_unique<Child>(ChildOptions{
      "/usr/bin/Xvfb",
      {"-displayfd", "2", "-screen", "0", screen.empty() ? m_screen : screen, "-nolisten", "tcp"},
      environment_with(""),
      Stderr::Pipe});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<std::string> number;
  while (!(number = display_number(m_server->stderr_text()))) {
    // Waiting for the server's end reads what it writes meanwhile.
    if (std::chrono::steady_clock::now() > deadline || m_server->wait(std::chrono::milliseconds(100))) {
      return "Xvfb не запустился: " + m_server->stderr_text();
    }
  }
  const std::string name = ":" + *number;
  while (!accepts_clients(name)) {
    if (std::chrono::steady_clock::now() > deadline) return "Xvfb не принимает клиентов";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (!manager_running(name)) {
    // A window manager that ended (it could not reach the display yet) is started again.
    if (!m_manager || m_manager->wait(std::chrono::milliseconds(0))) {
      m_manager = std::make_unique<Child>(
          ChildOptions{"/usr/bin/openbox", {"--sm-disable"}, environment_with(name), Stderr::DevNull});
    }
    if (std::chrono::steady_clock::now() > deadline) return "openbox не запустился";
    // Waits for the manager to exit rather than just sleeping, so one that ends early is replaced
    // without sitting out the 50 ms.
    m_manager->wait(std::chrono::milliseconds(50));
  }
  // Set only after every stage has succeeded. After a failure it stays empty, so another start
  // makes a new attempt instead of returning at the top.
  m_name = name;
  ::setenv("DISPLAY", name.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  return std::nullopt;
}

pid_t PrivateDisplay::server_pid() const { return m_server ? m_server->pid() : -1; }

pid_t PrivateDisplay::manager_pid() const { return m_manager ? m_manager->pid() : -1; }

bool PrivateDisplay::screenshot(const std::filesystem::path& png) {
  Child import(ChildOptions{"/usr/bin/import", {"-window", "root", png.string()}, environment_with(m_name),
                            Stderr::DevNull});
  // A run that has not ended within 20 seconds counts as a failure, like a non-zero exit status.
  const auto status = import.wait(std::chrono::seconds(20));
  return status && *status == 0;
}

PrivateDisplay& private_display() {
  // The first call only constructs the object, with the default screen; the server runs once start
  // is called on it.
  static PrivateDisplay display;
  return display;
}

}  // namespace zelt::testing
