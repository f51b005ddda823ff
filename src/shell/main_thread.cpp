/*
 * Wraps a function in a heap box, hands it to a GLib source on the default main context, and lets
 * GLib run it and then free the box when the source goes.
 */
#include "shell/main_thread.hpp"

#include "error_log/error_log.hpp"

#include <glib.h>

#include <exception>

namespace zelt::shell {
namespace {

gboolean run_boxed(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // Nothing may escape into the GTK main loop.
  try {
    (*fn)();
  } catch (const std::exception& e) {
    error_log::report("shell", std::string("сбой в главном потоке: ") + e.what());
  } catch (...) {
    error_log::report("shell", "сбой в главном потоке");
  }
  // Ends the source, so a posted function runs a single time, also after it threw.
  return G_SOURCE_REMOVE;
}

void free_boxed(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    // Run inline, an exception goes to the caller; only posted work has it caught and logged.
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay) {
  auto* boxed = new std::function<void()>(std::move(fn));
  if (delay.count() <= 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_boxed, boxed, &free_boxed);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &run_boxed, boxed, &free_boxed);
  }
}

}  // namespace zelt::shell
