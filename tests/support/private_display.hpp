// An X display of the test's own: an Xvfb server with openbox managing its
// windows, so that minimising, covering and raising windows behave as on a
// desktop, and no other test (run at the same time on the shared display)
// sees this window manager or disturbs these windows.
#pragma once

#include "support/child.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zelt::testing {

class PrivateDisplay {
 public:
  // A display of one screen of this width, height and depth.
  explicit PrivateDisplay(std::string screen = "1280x800x24") : m_screen(std::move(screen)) {}
  // Starts the server and the window manager and points DISPLAY at the new
  // display (before GTK opens one). Answers the failure's text, or nothing.
  // The screen is Xvfb's screen argument (width × height × depth); empty
  // for the one given when the display was made.
  std::optional<std::string> start(const std::string& screen = "");
  const std::string& name() const { return m_name; }
  // The display server's process (for what it spends), -1 before start.
  pid_t server_pid() const;
  // The window manager's process, -1 before start.
  pid_t manager_pid() const;
  // A screenshot of the whole screen (ImageMagick's import) as a PNG file.
  bool screenshot(const std::filesystem::path& png);

 private:
  std::string m_screen;
  std::string m_name;
  std::unique_ptr<Child> m_server;
  std::unique_ptr<Child> m_manager;
};

// The one private display of this test process, started on first use.
PrivateDisplay& private_display();

}  // namespace zelt::testing
