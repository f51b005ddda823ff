/*
 * Turns the default GLib main loop until a condition holds or the time runs out; pump_for is the
 * same wait with the clock as its condition.
 */
#include "support/main_loop.hpp"

#include <gtk/gtk.h>

namespace zelt::testing {

bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A steady tick, so the condition is looked at even when nothing happens.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    // TRUE lets this block until a source is ready; the tick ends that block, so the deadline is
    // checked too.
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= until; });
}

void* toplevel_titled(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* it = all; it; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const char* t = gtk_window_get_title(window);
    if (t && title == t) found = window;
  }
  // Frees the list alone. The windows belong to GTK, and the returned pointer holds no reference.
  g_list_free(all);
  return found;
}

}  // namespace zelt::testing
