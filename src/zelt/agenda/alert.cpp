#include "zelt/agenda/alert.hpp"

#include "error_log/error_log.hpp"
#include "zelt/agenda/agenda.hpp"

#include <cmath>
#include <thread>

namespace zelt::agenda {
namespace {

constexpr int kRightMargin = 16, kTopMargin = 12;

void close_alert(shell::App& app) {
  std::thread([&app] {
    if (app.has_window(kAlertLabel)) app.destroy_window(kAlertLabel);
  }).detach();
}

void open_alert(shell::App& app, const std::string& query) {
  if (app.has_window(kAlertLabel)) app.destroy_window(kAlertLabel);
  shell::WindowOptions options;
  options.label = kAlertLabel;
  options.page = std::string(kAlertPage) + "?" + query;
  options.title = "Встреча началась";
  options.size = {kAlertWidth, kAlertHeight};
  options.resizable = false;
  options.decorated = false;
  options.keep_above = true;
  options.all_workspaces = true;
  options.takes_focus = false;
  if (const auto primary = app.primary_monitor()) options.position = alert_position(*primary);
  if (auto opened = app.open_window(options); !opened) {
    error_log::report("zelt", "окно напоминания: " + opened.error(), "");
  }
}

}  // namespace

shell::Point alert_position(const shell::Monitor& primary) {
  const double s = primary.scale > 0 ? primary.scale : 1;
  const double x = (primary.area.x + primary.area.width) / s - kAlertWidth - kRightMargin;
  const double y = primary.area.y / s + kTopMargin;
  return shell::Point{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))};
}

void show_alert(shell::App& app, const std::string& query) {
  // Windows are built on the main thread, so the old alert's destruction and
  // the new one's build run there, one after the other.
  app.post([&app, query] { open_alert(app, query); });
}

void alert_command(shell::App& app, const app::CommandUrl& url) {
  if (url.path == "/dismiss") {
    set_pending_alert(std::nullopt);
    close_alert(app);
  } else if (url.path == "/join") {
    if (auto pending = take_pending_alert()) {
      // The join opens the call window, which is built on the main thread.
      app.post([&app, link = pending->first] { join(app, link); });
    }
    close_alert(app);
  }
}

}  // namespace zelt::agenda
