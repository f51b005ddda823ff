/*
 * Runs the desktop application on GTK and WebKitGTK: menus, labelled web-view windows, status-area
 * items, the clipboard and the exit. run_gtk prepares the process, builds one GtkApp and blocks in
 * its run(); the first activation then calls the embedder's on_ready. Each window has a WebWindow
 * record, and WebKit's signals carry that record into static handlers, which pass page commands,
 * navigations, load failures and focus changes on to the embedder's handlers. The window map
 * belongs to the main thread, so window calls from elsewhere are sent there, and a mutex-guarded
 * copy of the labels serves other threads. Queued work holds a weak reference to m_alive, so that
 * it does nothing once the shell is destroyed. Exit goes through request_exit, which the embedder
 * can refuse, and then through on_shutdown, which removes the windows before it reports the exit.
 */
#include "shell/gtk_shell.hpp"

#include "base/text.hpp"
#include "error_log/error_log.hpp"
#include "external/external.hpp"
#include "nav_errors/nav_errors.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/tray.hpp"
#include "shell/web_trust.hpp"
#include "shell/webkit_errors.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>

namespace zelt::shell {
namespace {

// The accelerator text of the menus ("CmdOrCtrl+1") in GTK's form ("<Primary>1").
std::string gtk_accelerator(const std::string& accel) {
  // Only a prefix at the very start is replaced, and the rest of the text reaches GTK unchanged:
  // "F5" stays "F5".
  std::string out = accel;
  const std::string prefix = "CmdOrCtrl+";
  if (out.rfind(prefix, 0) == 0) out = "<Primary>" + out.substr(prefix.size());
  return out;
}

// Turns a C string that may be null into a std::string; null becomes the empty string, so callers
// need no check of their own.
std::string gstring(const char* text) { return text ? text::lossy_utf8(text) : std::string(); }

// Stands in when the embedder gives no open_external of its own. An address that external::parse
// does not accept is dropped without a message.
void open_outside_default(const std::string& url) {
  if (const auto link = external::parse(url)) external::open(*link);
}

// Serves the embedded pages under the page scheme, each response carrying
// the content-security policy of the embedded pages.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  // The table is the copy that the constructor handed to the web context. Byte answers and
  // embedded assets are brought into one Asset here, so both leave through the same response code
  // below.
  const auto* table = static_cast<const assets::Table*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<assets::Asset> asset;
  if (path && std::string_view(path).rfind(bridge::kBytesPath, 0) == 0) {
    // A byte answer of a page command, fetched once by the bridge script.
    if (auto bytes = bridge::take_bytes(path)) {
      // take_bytes removes the entry from the store, so a second request for the same path finds
      // nothing and ends in the not-found error below.
      asset = assets::Asset{path, std::string(bytes->begin(), bytes->end()), "application/octet-stream"};
    }
  } else {
    // A missing or empty path is looked up as "/".
    asset = table->lookup(path && *path ? path : "/");
  }
  // A request has to be finished on each way out, otherwise the page would wait for it without
  // end. The request copies the error, so it is freed here.
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "страница не найдена");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body moves to the heap because WebKit reads the stream after this function has returned.
  // GBytes points into the string without copying it, and its free function deletes the string
  // when the last reference is gone.
  auto* held = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The response's content type takes the bare MIME type, while the header below keeps the
  // parameters: "text/html; charset=utf-8" gives "text/html" here. Without a semicolon find
  // returns npos and the whole text is kept.
  const std::string mime = asset->content_type.substr(0, asset->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(assets::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, so they are not among the objects released at the
  // end.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

class GtkApp;

// One web-view window known by its label.
struct WebWindow {
  // Signal handlers receive only the WebWindow pointer and reach the shell through this field.
  GtkApp* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  // Holds a reference of its own, taken in open_window and released in on_destroy, so the view is
  // still valid while the window's destruction is being handled.
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Besides installing the message handler, this selects the navigation rules in on_decide_policy:
  // windows with the bridge use the fixed policy functions, the others use on_navigation.
  bool bridge = true;
  // Asked only for windows without the bridge, where true lets the navigation proceed. When it is
  // empty, each navigation inside the window is allowed.
  std::function<bool(const std::string&)> on_navigation;
  // Called after the shell-wide on_window handler has seen the same event.
  std::function<void(WindowEvent)> on_event;
  // Where the window manager last placed the window's content while it was
  // shown (logical pixels, root coordinates). Window managers animate a
  // window that is being minimised or restored by moving it about; only
  // their placements count.
  std::optional<GdkRectangle> placed;
};

// The window's outer frame in physical pixels: its placed content with the
// frame the window manager draws around it (_NET_FRAME_EXTENTS: left,
// right, top, bottom).
std::optional<Frame> outer_frame(const WebWindow& w) {
  // A window has no GdkWindow before it is realised, so there is no frame to report yet.
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (!gdk) return std::nullopt;
  GdkRectangle content{};
  // A shown window is where the server says it is now. A window being
  // minimised is animated about by the window manager, so while it is hidden
  // its last placement stands for it. (Placements alone are not enough for a
  // shown window: the configure event of the reparenting into the frame can
  // come last and say (0, 0).)
  const bool hidden = gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN);
  if (hidden && w.placed) {
    content = *w.placed;
  } else {
    gdk_window_get_origin(gdk, &content.x, &content.y);
    content.width = gdk_window_get_width(gdk);
    content.height = gdk_window_get_height(gdk);
  }
  // The extents stay zero when the window manager does not publish the property or publishes it in
  // another shape; the frame is then the content rectangle itself.
  long extents[4] = {0, 0, 0, 0};
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // The requested length of 16 is in bytes of the property: four 32-bit values. GDK hands
  // format-32 data back as C longs, which are eight bytes each on 64-bit Linux, so the length
  // check and the copy go by the size of the long array and not by 16.
  if (gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                       gdk_atom_intern_static_string("CARDINAL"), 0, 16, FALSE, &type, &format, &length, &data) &&
      data && format == 32 && length >= static_cast<gint>(sizeof extents)) {
    std::memcpy(extents, data, sizeof extents);
  }
  g_free(data);
  const int scale = gdk_window_get_scale_factor(gdk);
  const int left = static_cast<int>(extents[0]), right = static_cast<int>(extents[1]);
  const int top = static_cast<int>(extents[2]), bottom = static_cast<int>(extents[3]);
  // At scale 1, content of 800x600 at (100, 150) with extents left 1, right 1, top 37, bottom 1
  // gives the origin (99, 113) and the size 802x638.
  return Frame{(content.x - left) * scale, (content.y - top) * scale, (content.width + left + right) * scale,
               (content.height + top + bottom) * scale};
}

// The App implementation behind run_gtk. It passes itself as a raw pointer to GTK signals and
// signal sources, so it must stay at one address until its destructor has run.
class GtkApp final : public App {
 public:
  GtkApp(Handlers handlers, const ShellSettings& config, ShellOptions options)
      : m_handlers(std::move(handlers)),
        m_options(std::move(options)),
        m_can_sign(config.can_sign),
        m_product_name(config.product_name),
        m_app(gtk_application_new(config.identifier.c_str(),
                                  m_options.unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE)),
        m_context(m_options.ephemeral_data ? webkit_web_context_new_ephemeral() : webkit_web_context_new()) {
    // Filled in once here, so on_decide_policy can call open_external without checking it.
    if (!m_options.open_external) m_options.open_external = open_outside_default;
    g_signal_connect(m_app, "activate", G_CALLBACK(&GtkApp::on_activate), this);
    g_signal_connect(m_app, "shutdown", G_CALLBACK(&GtkApp::on_shutdown), this);
    // One action serves all menu items: its string parameter is the id of the chosen item. Actions
    // added to the application are addressed with the "app." prefix, hence "app.menu" and
    // "app.quit" in the menus.
    GSimpleAction* menu = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
    g_signal_connect(menu, "activate", G_CALLBACK(&GtkApp::on_menu_action), this);
    g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(menu));
    g_object_unref(menu);
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(&GtkApp::on_quit_action), this);
    g_action_map_add_action(G_ACTION_MAP(m_app), G_ACTION(quit));
    g_object_unref(quit);

    const std::string scheme(kPageScheme);
    // The context owns this copy of the asset table and deletes it through the destroy function,
    // so serve_page does not depend on the lifetime of the settings passed to the constructor.
    webkit_web_context_register_uri_scheme(
        m_context, scheme.c_str(), &serve_page, new assets::Table(config.assets),
        [](gpointer p) { delete static_cast<assets::Table*>(p); });
    // Registered as secure, the scheme counts as a secure origin to WebKit, like https. Registered
    // for CORS, it can be the target of cross-origin requests.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }

  ~GtkApp() override {
    // The signal sources hold a raw pointer to this object, so they go first. The windows follow
    // while the context and the application they were made from are still referenced.
    for (guint id : m_signal_sources) g_source_remove(id);
    destroy_windows();
    g_object_unref(m_context);
    g_object_unref(m_app);
  }

  int run() {
    m_signal_sources.push_back(g_unix_signal_add(SIGTERM, &GtkApp::on_signal, this));
    m_signal_sources.push_back(g_unix_signal_add(SIGINT, &GtkApp::on_signal, this));
    // The application gets only a program name, so GApplication sees no command-line arguments
    // from the real process.
    char* argv[] = {const_cast<char*>("kimur-zelt"), nullptr};
    const int status = g_application_run(G_APPLICATION(m_app), 1, argv);
    // A failure reported by GApplication takes precedence over the code chosen in request_exit or
    // on_activate.
    return status != 0 ? status : m_exit_code;
  }

  // --- menus -------------------------------------------------------------

  // The shell's own menu bar, before the core appends its submenus: the
  // application's menu with the desktop's usual «Выход» (Ctrl+Q), an exit
  // request with a code, which every run mode lets through.
  void install_default_menu() {
    GMenu* bar = g_menu_new();
    GMenu* section = g_menu_new();
    g_menu_append(section, "Выход", "app.quit");
    // A submenu needs a visible title, so without a product name the application name known to
    // GLib is used.
    const std::string title = m_product_name.empty() ? gstring(g_get_application_name()) : m_product_name;
    g_menu_append_submenu(bar, title.c_str(), G_MENU_MODEL(section));
    g_object_unref(section);
    gtk_application_set_menubar(m_app, G_MENU_MODEL(bar));
    g_object_unref(bar);
    const char* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(m_app, "app.quit", accels);
  }

  result<void> install_menu(const Submenu& submenu) override {
    // Submenus are added to the bar that is already set, so they appear in the order of the calls.
    // The getter returns a borrowed pointer, and only a bar created here is released at the end.
    GMenuModel* existing = gtk_application_get_menubar(m_app);
    GMenu* bar = existing ? G_MENU(existing) : g_menu_new();
    GMenu* section = g_menu_new();
    for (const auto& item : submenu.items) {
      GMenuItem* entry = g_menu_item_new(item.text.c_str(), nullptr);
      // Choosing the item activates "app.menu" with its id as the target; on_menu_action reads the
      // id back and hands it to the embedder.
      g_menu_item_set_action_and_target_value(entry, "app.menu", g_variant_new_string(item.id.c_str()));
      g_menu_append_item(section, entry);
      g_object_unref(entry);
      // The accelerator is tied to the action together with its target: the id "open" gives
      // "app.menu('open')". It has to name the same pair as the menu item, otherwise the key would
      // not belong to that item.
      const std::string detailed = "app.menu('" + item.id + "')";
      const std::string accel = gtk_accelerator(item.accelerator);
      const char* accels[] = {accel.c_str(), nullptr};
      if (!item.accelerator.empty()) gtk_application_set_accels_for_action(m_app, detailed.c_str(), accels);
    }
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(section));
    g_object_unref(section);
    if (!existing) {
      gtk_application_set_menubar(m_app, G_MENU_MODEL(bar));
      g_object_unref(bar);
    }
    return ok();
  }

  // No Dock on this platform.
  void set_dock_visible(bool) override {}

  // --- windows -----------------------------------------------------------

  result<bool> open_window(const WindowOptions& options) override {
    // Creates GTK objects and changes m_windows directly, so a call from another thread gets an
    // error and is not passed over. The result is true for a new window and false when the label
    // was already open; in that case the old window is brought forward and the new options are
    // ignored.
    if (!on_main_thread()) return fail("окно " + options.label + " открывается не из главного потока");
    if (const auto it = m_windows.find(options.label); it != m_windows.end()) {
      gtk_window_present(GTK_WINDOW(it->second->window));
      return false;
    }
    // The signal connections below keep the raw pointer to this record. It lives behind a
    // unique_ptr, so its address stays the same when it moves into the map.
    auto record = std::make_unique<WebWindow>();
    WebWindow* w = record.get();
    w->app = this;
    w->label = options.label;
    w->bridge = options.bridge;
    w->on_navigation = options.on_navigation;
    w->on_event = options.on_event;

    w->content = webkit_user_content_manager_new();
    // The script and the handler have to be in place before the page loads, since the page's own
    // scripts may call the bridge at once. Windows without the bridge get neither.
    if (w->bridge) {
      bridge::install(w->content);
      g_signal_connect(w->content, "script-message-with-reply-received::kimur",
                       G_CALLBACK(&GtkApp::on_script_message), w);
    }
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager",
                                           w->content, nullptr));
    // A new widget has a floating reference; sinking it makes this one the record's own. The
    // container adds another, so taking the window apart does not free the view before on_destroy
    // is done with it.
    g_object_ref_sink(w->view);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (!options.user_agent.empty()) webkit_settings_set_user_agent(settings, options.user_agent.c_str());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), w);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&GtkApp::on_load_failed), w);
    g_signal_connect(w->view, "load-failed-with-tls-errors", G_CALLBACK(&GtkApp::on_load_failed_tls), w);
    attach_client_certificates(w->view, m_can_sign);

    w->window = gtk_application_window_new(m_app);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, options.size.width, options.size.height);
    if (options.min_size) {
      GdkGeometry geometry{};
      geometry.min_width = options.min_size->width;
      geometry.min_height = options.min_size->height;
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // The web view lies in an overlay, so that the native video stage can be
    // put beneath it (kimur_video_attach) without moving the view itself.
    GtkWidget* overlay = gtk_overlay_new();
    if (!options.resizable) {
      // A window that cannot be resized takes its content's size, so the
      // content asks for the window's.
      gtk_widget_set_size_request(overlay, options.size.width, options.size.height);
      gtk_window_set_resizable(window, FALSE);
    }
    gtk_window_set_decorated(window, options.decorated);
    // The menu bar belongs to the ordinary windows; a small card without a
    // frame (the meeting-start alert) keeps its size without it.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), options.decorated);
    if (options.keep_above) gtk_window_set_keep_above(window, TRUE);
    if (options.all_workspaces) gtk_window_stick(window);
    // Three settings work together: the window manager is told not to give the window focus,
    // mapping it does not ask for focus, and the view inside cannot take the keyboard focus
    // either.
    if (!options.takes_focus) {
      gtk_window_set_accept_focus(window, FALSE);
      gtk_window_set_focus_on_map(window, FALSE);
      gtk_widget_set_can_focus(GTK_WIDGET(w->view), FALSE);
    }
    // The position goes to GTK undivided, in logical pixels, unlike the coordinates of
    // move_window. Without one the window is centred.
    if (options.position) {
      gtk_window_set_position(window, GTK_WIN_POS_NONE);
      gtk_window_move(window, options.position->x, options.position->y);
    } else {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    // The view is added as an overlay layer and not as the overlay's main child. Layers do not
    // count towards the overlay's own size, which is why a fixed-size window needs the explicit
    // size request above.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(w->view));
    gtk_container_add(GTK_CONTAINER(w->window), overlay);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkApp::on_destroy), w);
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), w);
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkApp::on_configure), w);
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&GtkApp::on_focus_out), w);

    // The record enters the map and the label list before the page loads and the window is shown,
    // so handlers that run from then on find the window by its label.
    m_windows.emplace(options.label, std::move(record));
    update_labels();
    webkit_web_view_load_uri(w->view, page_url(options.page).c_str());
    gtk_widget_show_all(w->window);
    // Presenting activates the window, which a window that takes no focus
    // must not be.
    if (options.takes_focus) gtk_window_present(window);
    return true;
  }

  // Returns a copy made under the mutex, so any thread can ask without touching m_windows. A
  // window may open or close right after the copy is taken.
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(m_labels_mutex);
    return m_labels;
  }

  bool has_window(const std::string& label) override {
    std::lock_guard lock(m_labels_mutex);
    return std::find(m_labels.begin(), m_labels.end(), label) != m_labels.end();
  }

  void show_window(const std::string& label) override {
    on_window(label, [](WebWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }

  // Takes the same path as the window manager's close button. No handler for the delete event is
  // connected here, so GTK's default destroys the window and on_destroy runs.
  void close_window(const std::string& label) override {
    on_window(label, [](WebWindow& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }

  // Destroys the widget directly, without a delete event; the bookkeeping happens in on_destroy
  // just as for close_window.
  void destroy_window(const std::string& label) override {
    on_window(label, [](WebWindow& w) { gtk_widget_destroy(w.window); });
  }

  void set_title(const std::string& label, const std::string& title) override {
    on_window(label, [title](WebWindow& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
  }

  // The function gets the WebKitWebView as a borrowed pointer on the main thread. It is not called
  // at all when the window is gone, so callers cannot count on it running.
  void with_native_view(const std::string& label, std::function<void(void* view)> fn) override {
    on_window(label, [fn = std::move(fn)](WebWindow& w) { fn(w.view); });
  }

  // Looks the window up without a lock, so it belongs on the main thread. The result only says
  // whether the window exists; a failed load shows up later through the load-failed signals.
  bool navigate(const std::string& label, const std::string& url) override {
    WebWindow* w = find(label);
    if (!w) return false;
    webkit_web_view_load_uri(w->view, url.c_str());
    return true;
  }

  void eval(const std::string& label, const std::string& script) override {
    // Always posted: the caller never waits for the page, even on the main thread.
    post([this, label, script] {
      if (WebWindow* w = find(label)) {
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  // Main thread only, like navigate. When the result is false, done is never called; otherwise it
  // is called once the cookie manager has answered.
  bool read_cookies(const std::string& label, std::function<void(std::vector<Cookie>)> done) override {
    WebWindow* w = find(label);
    if (!w) return false;
    WebKitWebContext* context = webkit_web_view_get_context(w->view);
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
    // The C callback carries a single pointer, so the function travels in a heap box. The callback
    // puts it into a unique_ptr first, which frees it after the call.
    auto* boxed = new std::function<void(std::vector<Cookie>)>(std::move(done));
    webkit_cookie_manager_get_all_cookies(
        cookies, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::vector<Cookie>)>> done(
              static_cast<std::function<void(std::vector<Cookie>)>*>(data));
          // The error is not asked for: a failed read gives an empty list, which done cannot tell
          // from a store without cookies.
          GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          std::vector<Cookie> out;
          for (GList* it = list; it; it = it->next) {
            auto* cookie = static_cast<SoupCookie*>(it->data);
            out.push_back(Cookie{gstring(soup_cookie_get_domain(cookie)), gstring(soup_cookie_get_name(cookie)),
                                 gstring(soup_cookie_get_value(cookie))});
          }
          // The strings were copied into the result above, so the list and its cookies can be
          // freed before done runs.
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          (*done)(std::move(out));
        },
        boxed);
    return true;
  }

  // --- window geometry ---------------------------------------------------

  std::optional<Frame> window_frame(const std::string& label) override {
    return ask_window<Frame>(label, [](WebWindow& w) { return outer_frame(w); });
  }

  std::optional<Size> window_inner_size(const std::string& label) override {
    return ask_window<Size>(label, [](WebWindow& w) -> std::optional<Size> {
      // An unrealised window has no GdkWindow and so no size yet. The content size is turned into
      // physical pixels: 800x600 at scale 2 is reported as 1600x1200.
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (!gdk) return std::nullopt;
      const int scale = gdk_window_get_scale_factor(gdk);
      return Size{gdk_window_get_width(gdk) * scale, gdk_window_get_height(gdk) * scale};
    });
  }

  std::optional<Monitor> window_monitor(const std::string& label) override {
    return ask_window<Monitor>(label, [](WebWindow& w) -> std::optional<Monitor> {
      GdkWindow* gdk = gtk_widget_get_window(w.window);
      if (!gdk) return std::nullopt;
      GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
      if (!monitor) return std::nullopt;
      GdkRectangle rect{};
      // The work area leaves out panels and docks, while primary_monitor reports the monitor's
      // full geometry. The two rectangles can therefore differ for the same monitor.
      gdk_monitor_get_workarea(monitor, &rect);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      return Monitor{Frame{rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale},
                     static_cast<double>(scale)};
    });
  }

  void set_min_size(const std::string& label, Size logical) override {
    on_window(label, [logical](WebWindow& w) {
      GdkGeometry geometry{};
      geometry.min_width = logical.width;
      geometry.min_height = logical.height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    });
  }

  void set_size(const std::string& label, Size size, bool physical) override {
    on_window(label, [size, physical](WebWindow& w) {
      // A physical size is divided by the scale, because GTK resizes in logical pixels; a logical
      // size passes with scale 1. Integer division drops the remainder, so 1001 at scale 2 becomes
      // 500. The lower bound of 1 is there because GTK accepts only positive sizes.
      const int scale = physical ? std::max(1, gtk_widget_get_scale_factor(w.window)) : 1;
      gtk_window_resize(GTK_WINDOW(w.window), std::max(1, size.width / scale), std::max(1, size.height / scale));
    });
  }

  void move_window(const std::string& label, int x, int y) override {
    on_window(label, [x, y](WebWindow& w) {
      // The coordinates come in physical pixels, and division truncates towards zero: (301, 200)
      // at scale 2 moves the window to (150, 100), and -5 becomes -2.
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
    });
  }

  void set_keep_above(const std::string& label, bool on) override {
    on_window(label, [on](WebWindow& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }

  void set_all_workspaces(const std::string& label, bool on) override {
    on_window(label, [on](WebWindow& w) {
      if (on) {
        gtk_window_stick(GTK_WINDOW(w.window));
      } else {
        gtk_window_unstick(GTK_WINDOW(w.window));
      }
    });
  }

  void unminimize(const std::string& label) override {
    on_window(label, [](WebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }

  std::optional<Monitor> primary_monitor() override {
    // Needs no window, so it asks the main loop directly. Without a display or a monitor marked as
    // primary there is no answer.
    return ask_main<Monitor>([]() -> std::optional<Monitor> {
      GdkDisplay* display = gdk_display_get_default();
      GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
      if (!monitor) return std::nullopt;
      GdkRectangle rect{};
      gdk_monitor_get_geometry(monitor, &rect);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      return Monitor{Frame{rect.x * scale, rect.y * scale, rect.width * scale, rect.height * scale},
                     static_cast<double>(scale)};
    });
  }

  // --- status-area items -------------------------------------------------

  result<void> create_tray(const TrayOptions& options) override {
    if (!on_main_thread()) return fail("значок " + options.id + " создаётся не из главного потока");
    return m_trays.create(options);
  }

  bool has_tray(const std::string& id) override { return m_trays.has(id); }

  result<void> set_tray_menu(const std::string& id, const std::vector<MenuItem>& items) override {
    // There are two layers here: the inner result is what the trays said about the menu, while an
    // empty optional means that the main loop gave no answer in time or that the shell was gone.
    auto done = ask_main<result<void>>([this, id, items]() -> std::optional<result<void>> {
      return m_trays.set_menu(id, items);
    });
    if (!done) return fail("главный поток не ответил");
    return *done;
  }

  void set_tray_title(const std::string& id, const std::string& title) override {
    // ask_main needs a value to carry back, so the function returns a dummy true. A call from
    // another thread waits until the title is set or the time runs out, and does not learn which.
    ask_main<bool>([this, id, title]() -> std::optional<bool> {
      m_trays.set_title(id, title);
      return true;
    });
  }

  std::vector<MenuItem> tray_menu(const std::string& id) { return m_trays.menu(id); }
  std::string tray_title(const std::string& id) { return m_trays.title(id); }

  // --- main thread -------------------------------------------------------

  void post(std::function<void()> fn) override { post_after(std::chrono::milliseconds(0), std::move(fn)); }

  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    // A function that outlives the shell (a test's next shell, the last
    // turns of the loop at exit) finds it gone and does nothing.
    post_to_main(
        [alive = std::weak_ptr<bool>(m_alive), fn = std::move(fn)] {
          if (alive.lock()) fn();
        },
        delay);
  }

  // --- clipboard ---------------------------------------------------------

  void write_clipboard(std::string text) override {
    run_on_main([alive = std::weak_ptr<bool>(m_alive), text = std::move(text)] {
      if (!alive.lock()) return;
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                             static_cast<gint>(text.size()));
    });
  }

  void read_clipboard(std::function<void(std::optional<std::string>)> done) override {
    // Mutable, because the lambda moves done out of itself into the box. If the shell is gone by
    // then, done is destroyed without being called.
    run_on_main([alive = std::weak_ptr<bool>(m_alive), done = std::move(done)]() mutable {
      if (!alive.lock()) return;
      auto* boxed = new std::function<void(std::optional<std::string>)>(std::move(done));
      // The clipboard's owner may be another process, so the text comes later through the
      // callback. A null text means there was none to read and becomes an empty optional, distinct
      // from an empty string.
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          [](GtkClipboard*, const gchar* text, gpointer data) {
            std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
                static_cast<std::function<void(std::optional<std::string>)>*>(data));
            (*done)(text ? std::optional<std::string>(text::lossy_utf8(text)) : std::nullopt);
          },
          boxed);
    });
  }

  // --- exit --------------------------------------------------------------

  void request_exit(std::optional<int> code) override {
    // The event goes to the handler by reference, and setting prevent_exit there stops the exit.
    // The menu, SIGTERM and SIGINT ask with code 0, and the closing of the last window asks
    // without a code, so the handler can tell them apart. A missing code ends the process with 0.
    run_on_main([alive = std::weak_ptr<bool>(m_alive), this, code] {
      if (!alive.lock()) return;
      RunEvent event{RunEventKind::ExitRequested, code, false};
      if (m_handlers.on_run) m_handlers.on_run(*this, event);
      if (event.prevent_exit) return;
      m_exit_code = code.value_or(0);
      // Ends the loop even though on_activate holds the application. GApplication then emits
      // "shutdown", which leads to on_shutdown, and run() returns the code stored above.
      g_application_quit(G_APPLICATION(m_app));
    });
  }

  void query(const std::string& label, const std::string& script, std::function<void(PageValue)> done) {
    // Runs on the main thread, since it reads m_windows directly. With no such window done is
    // called before this function returns; otherwise it is called later from the main loop.
    WebWindow* w = find(label);
    if (!w) {
      done(PageValue{false, "нет окна " + label});
      return;
    }
    auto* boxed = new std::function<void(PageValue)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(PageValue)>> done(
              static_cast<std::function<void(PageValue)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (!value) {
            std::string text = error ? gstring(error->message) : "ошибка сценария";
            if (error) g_error_free(error);
            (*done)(PageValue{false, text});
            return;
          }
          // The value goes back as JSON text. Something JSON cannot express, such as undefined,
          // yields a null pointer and is reported as "null".
          char* json = jsc_value_to_json(value, 0);
          std::string out = json ? json : "null";
          g_free(json);
          g_object_unref(value);
          (*done)(PageValue{true, out});
        },
        boxed);
  }

 private:
  // Asks the main loop about a window and waits for the answer, at most two
  // seconds (a loop that has ended answers nothing).
  template <class T>
  std::optional<T> ask_window(const std::string& label, std::function<std::optional<T>(WebWindow&)> fn) {
    // A missing window and a function without an answer both come back as an empty optional, and
    // so does a timeout in ask_main.
    return ask_main<T>([this, label, fn = std::move(fn)]() -> std::optional<T> {
      WebWindow* w = find(label);
      return w ? fn(*w) : std::nullopt;
    });
  }

  // Runs the function on the main loop and waits for its answer, at most two
  // seconds; on the main thread it runs at once.
  template <class T>
  std::optional<T> ask_main(std::function<std::optional<T>()> fn) {
    // Waiting here on the main thread would block the very loop that has to run the function, so
    // it is called directly.
    if (on_main_thread()) return fn();
    // Shared between the caller and the queued lambda, because the caller may give up first; the
    // promise must still exist when the lambda sets it. For the same reason the function can run
    // after the caller has returned, so it must capture what it needs by value and not by
    // reference to the caller's locals.
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    auto future = answer->get_future();
    run_on_main([alive = std::weak_ptr<bool>(m_alive), fn = std::move(fn), answer] {
      std::optional<T> value;
      if (alive.lock()) value = fn();
      // Set even when the shell is gone, with an empty value, so that the waiting thread wakes at
      // once and does not sit out the two seconds.
      answer->set_value(std::move(value));
    });
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    try {
      return future.get();
    } catch (const std::future_error&) {  // the loop dropped the request unrun
      return std::nullopt;
    }
  }

  // Main thread only, as m_windows has no lock. The pointer is valid until the window is
  // destroyed, so queued work looks the label up again and does not keep the pointer.
  WebWindow* find(const std::string& label) {
    const auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
  }

  // Runs a window operation on the main thread, when the window is still there.
  template <class Fn>
  void on_window(const std::string& label, Fn fn) {
    // The lookup happens when the lambda runs, not when it is made, so a window closed in the
    // meantime is skipped silently. The m_alive check has to come first, because find uses this.
    run_on_main([alive = std::weak_ptr<bool>(m_alive), this, label, fn] {
      if (!alive.lock()) return;
      if (WebWindow* w = find(label)) fn(*w);
    });
  }

  void update_labels() {
    // The list is built before the lock is taken, so readers wait only for the move. It must
    // follow each change of m_windows, otherwise has_window and window_labels would answer from
    // the old set.
    std::vector<std::string> labels;
    for (const auto& [label, _] : m_windows) labels.push_back(label);
    std::lock_guard lock(m_labels_mutex);
    m_labels = std::move(labels);
  }

  void window_event(WebWindow* w, WindowEvent event) {
    if (m_shutting_down) return;
    if (m_handlers.on_window) m_handlers.on_window(*this, w->label, event);
    if (w->on_event) w->on_event(event);
  }

  // --- GTK and WebKit signals ---------------------------------------------

  static void on_activate(GtkApplication*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // Only the first activation sets the application up; running the setup again would add the
    // menus and call on_ready twice.
    if (self->m_started) {
      // A second launch activates the running one: the reopen of this platform.
      RunEvent event{RunEventKind::Reopen};
      if (self->m_handlers.on_run) self->m_handlers.on_run(*self, event);
      return;
    }
    self->m_started = true;
    // The loop stays up without windows; exit follows the handlers' rules.
    g_application_hold(G_APPLICATION(self->m_app));
    self->install_default_menu();
    if (self->m_handlers.on_ready) {
      // A failed start quits directly with code 1, without an ExitRequested event that a handler
      // could cancel. The Exit event still comes from on_shutdown.
      if (auto ready = self->m_handlers.on_ready(*self); !ready) {
        g_printerr("[kimur] ошибка запуска оболочки: %s\n", ready.error().c_str());
        self->m_exit_code = 1;
        g_application_quit(G_APPLICATION(self->m_app));
      }
    }
  }

  static void on_shutdown(GApplication*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // The windows go first, so that nothing stays on screen while the exit
    // waits for the calls and recordings to end.
    self->destroy_windows();
    // Destroying the windows only queues requests in the client's buffer. The main loop that
    // normally sends them has ended, so they are pushed out before the handler below takes its
    // time.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    RunEvent event{RunEventKind::Exit, self->m_exit_code};
    if (self->m_handlers.on_run) self->m_handlers.on_run(*self, event);
  }

  // Windows left at exit go without events: the process is ending.
  void destroy_windows() {
    // The flag has to be set before the first window goes, because on_destroy reads it to stay
    // silent. The loop ends because each on_destroy erases its record. The destructor calls this
    // again after on_shutdown and then finds the map empty.
    m_shutting_down = true;
    while (!m_windows.empty()) gtk_widget_destroy(m_windows.begin()->second->window);
  }

  static void on_menu_action(GSimpleAction*, GVariant* parameter, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // The parameter is a string by construction: the action was created with that type, and
    // install_menu stores the item's id in it.
    if (self->m_handlers.on_menu) self->m_handlers.on_menu(*self, g_variant_get_string(parameter, nullptr));
  }

  static void on_quit_action(GSimpleAction*, GVariant*, gpointer self_ptr) {
    static_cast<GtkApp*>(self_ptr)->request_exit(0);
  }

  static gboolean on_signal(gpointer self_ptr) {
    static_cast<GtkApp*>(self_ptr)->request_exit(0);
    // The source stays installed, so a later signal asks again if a handler refused the first
    // request. It also keeps the ids in m_signal_sources valid for the destructor to remove.
    return G_SOURCE_CONTINUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    // Each way a window can end leads here: a close, a direct destroy or the end of the
    // application. The label and the event function are copied, so the steps below no longer
    // depend on the record.
    auto* w = static_cast<WebWindow*>(data);
    GtkApp* self = w->app;
    const std::string label = w->label;
    const auto on_event = w->on_event;
    // The view or the content manager may be kept alive by WebKit for a while after the references
    // are dropped. Disconnecting first makes sure that no late signal arrives with a pointer to
    // the freed record.
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_object_unref(w->view);
    g_object_unref(w->content);
    // The record goes first, so that the handlers already see the window gone.
    auto record = std::move(self->m_windows[label]);
    self->m_windows.erase(label);
    self->update_labels();
    if (self->m_shutting_down) return;
    if (self->m_handlers.on_window) self->m_handlers.on_window(*self, label, WindowEvent::Destroyed);
    if (on_event) on_event(WindowEvent::Destroyed);
    // The last window gone: the exit request without a code, which the
    // run-event handler may cancel.
    if (self->m_windows.empty()) self->request_exit(std::nullopt);
  }

  // Every placement by the window manager reaches the window as a configure
  // event; a window that is minimised is not placed.
  static gboolean on_configure(GtkWidget* window, GdkEventConfigure* event, gpointer data) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    // Returning FALSE below lets GTK's own handling of the event go on, which it needs to lay the
    // window out.
    if (gdk && !(gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN))) {
      static_cast<WebWindow*>(data)->placed = GdkRectangle{event->x, event->y, event->width, event->height};
    }
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->app->window_event(w, WindowEvent::FocusGained);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->app->window_event(w, WindowEvent::FocusLost);
    return FALSE;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    GtkApp* self = w->app;
    // The reply is wrapped before any check, so that each refusal below can reject the page's
    // promise. TRUE tells WebKit that the message is taken care of, even when the answer comes
    // later.
    auto answer = bridge::make_reply(reply, jsc_value_get_context(value));
    // Only the embedded pages speak to the native side; a window with the
    // bridge shows nothing else, but its error page must not either.
    const std::string uri = gstring(webkit_web_view_get_uri(w->view));
    // The slash belongs to the compared prefix, so an address whose origin merely begins with the
    // same characters does not match. An error page loaded by show_failure has no address under
    // this origin and is turned away here.
    if (uri.rfind(std::string(kPageOrigin) + "/", 0) != 0) {
      answer->reject("команды доступны только встроенным страницам");
      return TRUE;
    }
    auto message = bridge::read_message(value);
    if (!message) {
      answer->reject("неверная команда страницы");
      return TRUE;
    }
    PageCommand command{w->label, std::move(message->name), std::move(message->args_json)};
    // The window may be gone once the handler returns; nothing below touches it.
    const bool handled = self->m_handlers.on_command && self->m_handlers.on_command(*self, command, answer);
    if (!handled) answer->reject("неизвестная команда " + command.name);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Decisions about responses are left to WebKit's default; only navigations and new windows are
    // judged here. The cast to a navigation decision below is valid just for those types.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* w = static_cast<WebWindow*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string uri = gstring(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));

    // Allow remains when a window has neither the bridge nor an on_navigation function.
    Verdict verdict = Verdict::Allow;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // No page opens a window of its own inside the application.
      verdict = w->bridge ? bridge_new_window(uri) : Verdict::Refuse;
    } else if (w->bridge) {
      verdict = bridge_navigation(uri);
    } else if (w->on_navigation) {
      verdict = w->on_navigation(uri) ? Verdict::Allow : Verdict::Refuse;
    }
    // Each verdict settles the decision by using or ignoring it, and TRUE then keeps WebKit from
    // applying its default. OpenOutside cancels the load in the window before the address is
    // passed on.
    switch (verdict) {
      case Verdict::Allow:
        webkit_policy_decision_use(decision);
        break;
      case Verdict::OpenOutside:
        webkit_policy_decision_ignore(decision);
        w->app->m_options.open_external(uri);
        break;
      case Verdict::Refuse:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  static void show_failure(WebKitWebView* view, const nav_errors::Failure& failure, std::string_view stage) {
    // Without a page from handle_failure the view is left as it is. Otherwise the HTML is loaded
    // without a base address, so the error page does not count as one of the embedded pages.
    auto page = nav_errors::handle_failure(failure, stage);
    if (!page) return;
    // A NUL would end the page early as a C string.
    page->erase(std::remove(page->begin(), page->end(), '\0'), page->end());
    webkit_web_view_load_html(view, page->c_str(), nullptr);
  }

  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error, gpointer) {
    // The error's domain and code are translated into those of nav_errors, while the text stays
    // WebKit's own. The stage depends on how far the load had come: a committed load had already
    // received its response, and any earlier event counts as before it.
    const auto mapped = map_load_error(g_quark_to_string(error->domain), error->code);
    nav_errors::Failure failure{mapped.domain, mapped.code, gstring(error->message),
                                uri ? std::optional<std::string>(gstring(uri)) : std::nullopt};
    show_failure(view, failure,
                 event == WEBKIT_LOAD_COMMITTED ? nav_errors::kAfterResponse : nav_errors::kBeforeResponse);
    // Handled either way: an ignored failure leaves the page as it is.
    return TRUE;
  }

  static gboolean on_load_failed_tls(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                                     GTlsCertificateFlags flags, gpointer) {
    // When this returns true nothing more is done and no error page is shown. Otherwise the
    // certificate flags are mapped to a failure, which belongs to the stage before the response
    // because the connection was never established.
    if (accept_trust_exception(view, uri, certificate)) return TRUE;
    const auto mapped = map_tls_errors(flags);
    nav_errors::Failure failure{mapped.domain, mapped.code, tls_error_message(flags),
                                uri ? std::optional<std::string>(gstring(uri)) : std::nullopt};
    show_failure(view, failure, nav_errors::kBeforeResponse);
    return TRUE;
  }

  Handlers m_handlers;
  // Declared before m_app and m_context, because members are initialised in this order and both of
  // those read m_options. Moving it below them would make them read an unconstructed object.
  ShellOptions m_options;
  SigningCheck m_can_sign;
  std::string m_product_name;
  GtkApplication* m_app;
  WebKitWebContext* m_context;
  // Its value is never read; only its existence matters. Queued functions hold weak references to
  // it, and these expire when the shell is destroyed.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  std::map<std::string, std::unique_ptr<WebWindow>> m_windows;  // main thread
  Trays m_trays;
  std::mutex m_labels_mutex;
  std::vector<std::string> m_labels;  // guarded by m_labels_mutex: readable from any thread
  // The ids of the SIGTERM and SIGINT sources, added in run and removed in the destructor.
  std::vector<guint> m_signal_sources;
  bool m_started = false;
  // Set once by destroy_windows and never cleared; from then on windows disappear without events
  // and without an exit request.
  bool m_shutting_down = false;
  int m_exit_code = 0;
};

}  // namespace

result<int> run_gtk(Handlers handlers, const ShellSettings& config, ShellOptions options) {
  // The process names and the display are set up once, before GTK opens it.
  static std::once_flag names;
  // Runs for the first shell of the process only, so later calls keep the names of the first one
  // even with other settings.
  std::call_once(names, [&] {
    g_set_prgname(config.executable_name.empty() ? "kimur-zelt" : config.executable_name.c_str());
    if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
    // Window placement and keeping a window above others need X11 (XWayland
    // under a Wayland session).
    gdk_set_allowed_backends("x11");
  });
  if (!gtk_init_check(nullptr, nullptr)) return fail("нет графического дисплея X11");
  // Lives on this stack frame for the whole run, so its destructor releases the windows, the
  // context and the application before the caller gets the exit code.
  GtkApp app(std::move(handlers), config, std::move(options));
  return app.run();
}

std::vector<MenuItem> tray_menu(App& app, const std::string& id) {
  // Works through the general App interface; any other implementation has no menu to show and gets
  // an empty list.
  auto* gtk = dynamic_cast<GtkApp*>(&app);
  return gtk ? gtk->tray_menu(id) : std::vector<MenuItem>{};
}

std::string tray_title(App& app, const std::string& id) {
  auto* gtk = dynamic_cast<GtkApp*>(&app);
  return gtk ? gtk->tray_title(id) : std::string();
}

void query_page(App& app, const std::string& label, const std::string& script,
                std::function<void(PageValue)> done) {
  auto* gtk = dynamic_cast<GtkApp*>(&app);
  // done is called in this case too, so the caller gets an answer whichever App it passed.
  if (!gtk) {
    done(PageValue{false, "не оболочка GTK"});
    return;
  }
  gtk->query(label, script, std::move(done));
}

}  // namespace zelt::shell
