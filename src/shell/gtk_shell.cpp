#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>

namespace zelt::shell {
namespace {

// The accelerator text of the menus ("CmdOrCtrl+1") in GTK's form ("<Primary>1").
std::string gtk_accelerator(const std::string& accel) {
  std::string out = accel;
  const std::string prefix = "CmdOrCtrl+";
  if (out.rfind(prefix, 0) == 0) out = "<Primary>" + out.substr(prefix.size());
  return out;
}

class GtkApp final : public App {
 public:
  GtkApp(Handlers handlers, const app::AppConfig& config)
      : m_handlers(std::move(handlers)),
        m_app(gtk_application_new(config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS)) {
    g_signal_connect(m_app, "activate", G_CALLBACK(&GtkApp::on_activate), this);
    g_signal_connect(m_app, "shutdown", G_CALLBACK(&GtkApp::on_shutdown), this);
    GSimpleAction* menu = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
    g_signal_connect(menu, "activate", G_CALLBACK(&GtkApp::on_menu_action), this);
    g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(menu));
    g_object_unref(menu);
  }
  ~GtkApp() override { g_object_unref(m_app); }

  int run() {
    g_unix_signal_add(SIGTERM, &GtkApp::on_signal, this);
    g_unix_signal_add(SIGINT, &GtkApp::on_signal, this);
    char* argv[] = {const_cast<char*>("kimur-zelt"), nullptr};
    return g_application_run(G_APPLICATION(m_app), 1, argv);
  }

  result<void> install_menu(const Submenu& submenu) override {
    GMenu* bar = gtk_application_get_menubar(m_app) ? G_MENU(gtk_application_get_menubar(m_app)) : g_menu_new();
    GMenu* section = g_menu_new();
    for (const auto& item : submenu.items) {
      GMenuItem* entry = g_menu_item_new(item.text.c_str(), nullptr);
      g_menu_item_set_action_and_target_value(entry, "app.menu", g_variant_new_string(item.id.c_str()));
      g_menu_append_item(section, entry);
      g_object_unref(entry);
      const std::string detailed = "app.menu('" + item.id + "')";
      const std::string accel = gtk_accelerator(item.accelerator);
      const char* accels[] = {accel.c_str(), nullptr};
      gtk_application_set_accels_for_action(m_app, detailed.c_str(), accels);
    }
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(section));
    g_object_unref(section);
    if (!gtk_application_get_menubar(m_app)) {
      gtk_application_set_menubar(m_app, G_MENU_MODEL(bar));
      g_object_unref(bar);
    }
    return ok();
  }

  void set_dock_visible(bool) override {}

  std::vector<std::string> window_labels() override { return {}; }

  void post(std::function<void()> fn) override {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void request_exit(std::optional<int> code) override {
    RunEvent event{RunEventKind::ExitRequested, code, false};
    if (m_handlers.on_run) m_handlers.on_run(*this, event);
    if (event.prevent_exit) return;
    m_exit_code = code.value_or(0);
    g_application_quit(G_APPLICATION(m_app));
  }

 private:
  static void on_activate(GtkApplication*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (self->m_started) {
      // A second launch activates the running one: the reopen of the portal's world.
      RunEvent event{RunEventKind::Reopen};
      if (self->m_handlers.on_run) self->m_handlers.on_run(*self, event);
      return;
    }
    self->m_started = true;
    // The loop stays up without windows; exit follows the handlers' rules.
    g_application_hold(G_APPLICATION(self->m_app));
    if (self->m_handlers.on_ready) {
      if (auto ready = self->m_handlers.on_ready(*self); !ready) {
        g_printerr("[kimur] ошибка запуска оболочки: %s\n", ready.error().c_str());
        self->m_exit_code = 1;
        g_application_quit(G_APPLICATION(self->m_app));
      }
    }
  }

  static void on_shutdown(GApplication*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    RunEvent event{RunEventKind::Exit};
    if (self->m_handlers.on_run) self->m_handlers.on_run(*self, event);
  }

  static void on_menu_action(GSimpleAction*, GVariant* parameter, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (self->m_handlers.on_menu) self->m_handlers.on_menu(*self, g_variant_get_string(parameter, nullptr));
  }

  static gboolean on_signal(gpointer self_ptr) {
    static_cast<GtkApp*>(self_ptr)->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  Handlers m_handlers;
  GtkApplication* m_app;
  bool m_started = false;
  int m_exit_code = 0;

 public:
  int exit_code() const { return m_exit_code; }
};

}  // namespace

result<int> run_gtk(Handlers handlers, const app::AppConfig& config) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("нет графического дисплея");
  GtkApp app(std::move(handlers), config);
  const int status = app.run();
  return status != 0 ? status : app.exit_code();
}

}  // namespace zelt::shell
