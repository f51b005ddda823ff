// The shell in real GTK windows with real web views (run under Xvfb): embedded
// pages served by the page scheme, the page bridge both ways, the navigation
// rules of windows with the bridge, the navigation-error page, cookies, the
// menu's accelerators, the clipboard and the exit request of the last window.
#include "cookies/cookies.hpp"
#include "shell/gtk_shell.hpp"
#include "zelt/app/callbacks.hpp"
#include "zelt/app/page_commands.hpp"
#include "zelt/app/router.hpp"

#include "support/error_log_capture.hpp"
#include "support/main_loop.hpp"
#include "support/test_shell.hpp"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zelt::app::CommandUrl;
using zelt::shell::App;

using zelt::testing::pump_until;

// Runs the loop for a while (to let something that must not happen have its chance).
void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= until; });
}

// The value of a script in a page, as JSON text.
std::string query(App& app, const std::string& label, const std::string& script) {
  std::optional<zelt::shell::PageValue> value;
  zelt::shell::query_page(app, label, script, [&](zelt::shell::PageValue v) { value = std::move(v); });
  if (!pump_until([&] { return value.has_value(); })) return "<no answer>";
  return value->ok ? value->text : "<error: " + value->text + ">";
}

// Every command that reached a window handler, by window host.
struct Commands {
  std::vector<std::pair<std::string, CommandUrl>> calls;

  zelt::app::Routes routes() {
    const auto record = [this](std::string name) {
      return [this, name](App&, const CommandUrl& url) { calls.emplace_back(name, url); };
    };
    return zelt::app::Routes{record("call"), record("recordings"), record("meetings"), record("alert")};
  }
  const CommandUrl* find(const std::string& path) const {
    for (const auto& [_, url] : calls) {
      if (url.path == path) return &url;
    }
    return nullptr;
  }
  bool wait(const std::string& path) {
    return pump_until([&] { return find(path) != nullptr; });
  }
};

struct Audio : zelt::app::RecordingAudio {
  std::optional<std::filesystem::path> folder_of(const std::string& id) override {
    return id == "call-7" ? std::optional<std::filesystem::path>("/tmp/call-7") : std::nullopt;
  }
  std::string read_meta(const std::filesystem::path&) override { return "null"; }
  zelt::result<zelt::app::MixedAudio> mix(const std::filesystem::path&, const std::string&) override {
    return zelt::app::MixedAudio{{-300, 5, 7}, R"({"tracks":["Аня"]})"};
  }
};

constexpr const char* kSend = R"JS(
const send = (host, path, params) => window.kimur.invoke('kimur_cmd',
    {url: 'kimur-cmd://' + host + path + '?' + new URLSearchParams(params)});
)JS";

zelt::shell::ShellSettings test_config() {
  // The real embedded pages (the loading page among them) and the test pages.
  auto config = zelt::testing::test_shell_settings("ru.kimur.zelt.test");
  auto& t = config.assets;
  t.add_plain("/meetings.html",
              "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"/meetings.js\"></script></head>"
              "<body><div id=\"out\"></div>"
              "<script>window.kimur.invoke('kimur_cmd', {url: 'kimur-cmd://zelt/inline-ran'});</script>"
              "</body></html>");
  t.add_plain("/meetings.js", std::string(kSend) + R"JS(
document.addEventListener('securitypolicyviolation',
    (e) => send('zelt', '/csp', {directive: e.violatedDirective}));
window.kimurZelt = (value) => {
  document.getElementById('out').textContent = JSON.stringify(value);
  send('zelt', '/dom', {text: document.getElementById('out').textContent});
};
window.addEventListener('DOMContentLoaded', async () => {
  const first = await window.kimur.invoke('kimur_cmd', {url: 'kimur-cmd://zelt/join?roomId=42&title=План+%26+ход'});
  await send('zelt', '/resolved', {value: JSON.stringify(first)});
  try { await window.kimur.invoke('kimur_cmd', {}); }
  catch (e) { await send('zelt', '/rejected', {type: typeof e, text: String(e)}); }
  try { await window.kimur.invoke('window_move', {x: 1}); }
  catch (e) { await send('zelt', '/unknown', {text: String(e)}); }
  const refused = await window.kimur.invoke('kimur_cmd', {url: 'kimur-cmd://zelt-call/leave'});
  await send('zelt', '/refused-resolved', {value: JSON.stringify(refused)});
  await send('zelt', '/ready', {});
});
)JS");
  t.add_plain("/recordings.html",
              "<!doctype html><meta charset=\"utf-8\"><script src=\"/recordings.js\"></script><p>rec</p>");
  t.add_plain("/recordings.js", std::string(kSend) + R"JS(
window.addEventListener('DOMContentLoaded', async () => {
  try {
    const buf = await window.kimur.invoke('zelt_recording_audio', {id: 'call-7'});
    const view = new DataView(buf);
    const n = view.getUint32(0, true);
    await send('zelt-recordings', '/audio', {
      isBuffer: String(buf instanceof ArrayBuffer), size: String(buf.byteLength),
      json: new TextDecoder().decode(new Uint8Array(buf, 4, n)),
      riff: new TextDecoder().decode(new Uint8Array(buf, 4 + n, 4)),
      first: String(view.getInt16(4 + n + 44, true))});
  } catch (e) { await send('zelt-recordings', '/audio', {error: String(e)}); }

  try { await window.kimur.invoke('zelt_recording_audio', {id: 'call-'}); }
  catch (e) { await send('zelt-recordings', '/missing', {text: String(e)}); }
});
)JS");
  // The outside links name a loopback address: the web view looks up and
  // connects ahead to the hosts that links name, and no test may ask DNS.
  t.add_plain("/call.html",
              "<!doctype html><meta charset=\"utf-8\"><script src=\"/call.js\"></script>"
              "<a href=\"https://127.0.0.1/new?x=1\" target=\"_blank\" "
              "style=\"position:fixed;left:0;top:0;width:100%;height:100%;display:block\">new window</a>");
  t.add_plain("/call.js", std::string(kSend) + R"JS(
window.addEventListener('DOMContentLoaded', () => send('zelt-call', '/loaded', {href: location.href}));
)JS");
  return config;
}

GtkWindow* toplevel_titled(const std::string& title) {
  return GTK_WINDOW(zelt::testing::toplevel_titled(title));
}

// The web view of a window, for input that must come from the user's devices.
// It lies in an overlay, above the place of the video stage.
GtkWidget* web_view_of(GtkWindow* window) {
  GtkWidget* child = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  if (!child || !GTK_IS_OVERLAY(child)) return child;
  GtkWidget* view = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(child));
  for (GList* it = children; it; it = it->next) {
    if (WEBKIT_IS_WEB_VIEW(it->data)) view = GTK_WIDGET(it->data);
  }
  g_list_free(children);
  return view;
}

// A click of the first button in the middle of the widget, as the X server delivers it.
bool click_middle(GtkWidget* widget) {
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  int x = area.width / 2;
  int y = area.height / 2;
  if (!gtk_widget_get_has_window(widget)) {
    x += area.x;
    y += area.y;
  }
  GdkWindow* window = gtk_widget_get_window(widget);
  return window && gdk_test_simulate_button(window, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS) &&
         gdk_test_simulate_button(window, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
}

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

// Runs a shell with the scenario as its start-up hook; the scenario ends the
// loop itself. Answers the process status the shell would exit with.
int run_shell(zelt::shell::Handlers handlers, zelt::shell::ShellOptions options = {}) {
  auto status = zelt::testing::run_test_shell(std::move(handlers), test_config(), std::move(options));
  EXPECT_TRUE(status) << (status ? "" : status.error());
  return status ? status.value() : -1;
}

class ShellWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    // GTK's test helpers send their key and button events as core X events,
    // which GDK only listens to in this mode (with XInput 2 they never arrive).
    // It must be set before GTK opens the display, which the first test does.
    ::setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
  }
  zelt::testing::ErrorLogCapture log;
  zelt::testing::ScopedEnv cache{"XDG_CACHE_HOME", (log.home().path() / "cache").c_str()};
  zelt::testing::ScopedEnv data{"XDG_DATA_HOME", (log.home().path() / "data").c_str()};
};

TEST_F(ShellWindows, PagesAndNativeSideTalkBothWays) {
  Commands commands;
  std::vector<std::string> outside;
  zelt::shell::Handlers handlers;
  auto routes = commands.routes();
  auto audio = std::make_shared<Audio>();
  handlers.on_command = [&](App& app, const zelt::shell::PageCommand& c, zelt::shell::ReplyPtr reply) {
    return zelt::app::handle_page_command(app, routes, audio, c, reply);
  };
  handlers.on_ready = [&](App& app) -> zelt::result<void> {
    zelt::shell::WindowOptions meetings;
    meetings.label = "zelt-meetings";
    meetings.page = "meetings.html";
    meetings.title = "Встречи";
    meetings.size = {900, 640};
    meetings.min_size = zelt::shell::Size{600, 400};
    EXPECT_EQ(app.open_window(meetings).value(), true);
    EXPECT_EQ(app.open_window(meetings).value(), false);  // found, not made again
    EXPECT_TRUE(app.has_window("zelt-meetings"));

    // The page's invoke reaches the router, and its promise resolves with null.
    EXPECT_TRUE(commands.wait("/ready"));
    const CommandUrl* join = commands.find("/join");
    EXPECT_TRUE(join);
    if (join) {
      EXPECT_EQ(commands.calls[0].first, "meetings");
      EXPECT_EQ(join->param("roomId"), "42");
      EXPECT_EQ(join->param("title"), "План & ход");
    }
    EXPECT_EQ(commands.find("/resolved")->param("value"), "null");
    EXPECT_EQ(commands.find("/refused-resolved")->param("value"), "null");
    EXPECT_TRUE(log.contains("[zelt] команда zelt-call из окна zelt-meetings отклонена\n"));
    EXPECT_EQ(commands.find("/rejected")->param("type"), "string");
    EXPECT_EQ(commands.find("/rejected")->param("text"), zelt::app::argument_error("url"));
    EXPECT_EQ(commands.find("/unknown")->param("text"), "неизвестная команда window_move");
    // The pages' content policy keeps inline script out.
    EXPECT_FALSE(commands.find("/inline-ran"));
    EXPECT_TRUE(commands.wait("/csp"));

    // A callback by label reaches the page, whose DOM shows it.
    zelt::app::page_callback(app, "zelt-meetings", "kimurZelt",
                             {json{{"user", "Аня \"<b>\u2028"}, {"rooms", json::array({1, 2})}}});
    EXPECT_TRUE(commands.wait("/dom"));
    EXPECT_EQ(commands.find("/dom")->param("text"), R"({"rooms":[1,2],"user":"Аня \"<b>)" "\u2028" R"("})");
    EXPECT_EQ(query(app, "zelt-meetings", "document.getElementById('out').textContent"),
              json(R"({"rooms":[1,2],"user":"Аня \"<b>)" "\u2028" R"("})").dump());

    // Raw bytes for the recordings page; the same command is refused elsewhere.
    zelt::shell::WindowOptions recordings;
    recordings.label = "zelt-recordings";
    recordings.page = "/recordings";  // served by "/recordings.html"
    recordings.title = "Записи встреч";
    EXPECT_TRUE(app.open_window(recordings));
    EXPECT_TRUE(commands.wait("/missing"));
    const CommandUrl* audio_answer = commands.find("/audio");
    EXPECT_TRUE(audio_answer);
    if (audio_answer) {
      EXPECT_EQ(audio_answer->param("error"), std::nullopt);
      EXPECT_EQ(audio_answer->param("isBuffer"), "true");
      const std::string tracks = R"({"tracks":["Аня"]})";
      EXPECT_EQ(audio_answer->param("json"), tracks);
      EXPECT_EQ(audio_answer->param("size"), std::to_string(4 + tracks.size() + 44 + 6));
      EXPECT_EQ(audio_answer->param("riff"), "RIFF");
      EXPECT_EQ(audio_answer->param("first"), "-300");
    }
    EXPECT_EQ(commands.find("/missing")->param("text"), "запись не найдена");

    // A window with the bridge never leaves the embedded pages: outside links
    // go to the system, other addresses are refused.
    zelt::shell::WindowOptions call;
    call.label = "zelt-call";
    call.page = "call.html";
    call.title = "Звонок";
    EXPECT_TRUE(app.open_window(call));
    EXPECT_TRUE(commands.wait("/loaded"));
    app.eval("zelt-call", "location.href = 'https://127.0.0.1/outside?x=1'");
    EXPECT_TRUE(pump_until([&] { return outside.size() == 1; }));
    app.eval("zelt-call", "location.href = 'mailto:someone@kimur.ru'");
    EXPECT_TRUE(pump_until([&] { return outside.size() == 2; }));
    // A click on a link that opens a new window.
    // The page may not be laid out for hit testing yet when the first click
    // comes (on a busy machine), so the click is repeated until it lands.
    GtkWidget* view = web_view_of(toplevel_titled("Звонок"));
    EXPECT_TRUE(view);
    for (int attempt = 0; view && attempt < 20 && outside.size() < 3; ++attempt) {
      EXPECT_TRUE(click_middle(view));
      pump_until([&] { return outside.size() >= 3; }, 2s);
    }
    EXPECT_GE(outside.size(), 3u);
    while (outside.size() > 3 && outside.back() == outside[2]) outside.pop_back();
    app.eval("zelt-call", "location.href = 'file:///etc/hostname'");
    app.eval("zelt-call", "setTimeout(() => send('zelt-call', '/still-here', {href: location.href}), 500)");
    EXPECT_TRUE(commands.wait("/still-here"));
    EXPECT_EQ(commands.find("/still-here")->param("href"), "kimur-app://localhost/call.html");
    EXPECT_EQ(outside, (std::vector<std::string>{"https://127.0.0.1/outside?x=1", "mailto:someone@kimur.ru",
                                                 "https://127.0.0.1/new?x=1"}));

    // A window that is gone is skipped.
    app.destroy_window("zelt-call");
    EXPECT_TRUE(pump_until([&] { return !app.has_window("zelt-call"); }));
    const size_t before = commands.calls.size();
    zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {json{{"x", 1}}});
    pump_for(200ms);
    EXPECT_EQ(commands.calls.size(), before);

    app.request_exit(0);
    return zelt::ok();
  };
  zelt::shell::ShellOptions options;
  options.open_external = [&](const std::string& url) { outside.push_back(url); };
  EXPECT_EQ(run_shell(std::move(handlers), std::move(options)), 0);
}

// A loopback HTTP server that answers one request with a cookie.
class CookieServer {
 public:
  CookieServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] {
      const int client = ::accept(m_fd, nullptr, nullptr);
      if (client < 0) return;
      char buf[4096];
      (void)::read(client, buf, sizeof buf);
      const std::string body = "<!doctype html><title>ok</title><p>ok</p>";
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: sid=abc; Path=/\r\nConnection: close\r\n"
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::write(client, response.data(), response.size());
      ::close(client);
    });
  }
  ~CookieServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_thread.join();
  }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
};

// A loopback port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(ShellWindows, OutsidePagesFailuresAndCookies) {
  std::vector<std::string> navigations;
  bool allow = true;
  zelt::shell::Handlers handlers;
  handlers.on_ready = [&](App& app) -> zelt::result<void> {
    zelt::shell::WindowOptions login;
    login.label = "zelt-login";
    login.title = "Вход в Zelt";
    login.size = {520, 720};
    login.bridge = false;
    login.user_agent = "KimurDesktop/0.2.0 test";
    login.on_navigation = [&](const std::string& url) {
      navigations.push_back(url);
      return allow;
    };
    EXPECT_TRUE(app.open_window(login));
    EXPECT_TRUE(pump_until([&] {
      return query(app, "zelt-login", "document.readyState + document.title") == "\"completeКимур\"";
    }));
    // The loading page's function, called the way the native side calls pages.
    zelt::app::page_callback(app, "zelt-login", "kimurLoading", {json("Вход"), json("Проверяем…"), json(0.456)});
    EXPECT_TRUE(pump_until([&] {
      return query(app, "zelt-login", "document.getElementById('status').textContent") == "\"Проверяем…\"";
    }));
    EXPECT_EQ(query(app, "zelt-login", "document.getElementById('title').textContent"), "\"Вход\"");
    EXPECT_EQ(query(app, "zelt-login", "document.getElementById('bar').style.width"), "\"46%\"");
    // No bridge in a window that shows outside pages.
    EXPECT_EQ(query(app, "zelt-login", "typeof window.kimur"), "\"undefined\"");
    EXPECT_EQ(query(app, "zelt-login", "navigator.userAgent"), "\"KimurDesktop/0.2.0 test\"");

    // A failed load shows the error page and leaves one record, without the query.
    const std::string address =
        "http://127.0.0.1:" + std::to_string(closed_port()) + "/auth?a=1&b=%22x%22&c=%27y%27";
    EXPECT_TRUE(app.navigate("zelt-login", address));
    EXPECT_TRUE(pump_until([&] { return log.count("navigation") == 1; }));
    EXPECT_TRUE(pump_until(
        [&] { return query(app, "zelt-login", "document.querySelector('h2') !== null") == "true"; }));
    EXPECT_EQ(query(app, "zelt-login", "document.querySelector('h2').textContent"), "\"Страница не загрузилась\"");
    EXPECT_EQ(query(app, "zelt-login", "document.querySelectorAll('p')[1].textContent"),
              "\"Сервер недоступен: проверьте сеть или VPN.\"");
    EXPECT_EQ(query(app, "zelt-login", "document.querySelector('code').textContent"),
              json("NSURLErrorDomain -1004 · " + address).dump());
    const std::string text = log.text();
    EXPECT_NE(text.find("    адрес: " + address.substr(0, address.find('?')) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    код ошибки: -1004\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("a=1"), std::string::npos) << text;

    // The retry button goes back to exactly that address.
    navigations.clear();
    allow = false;
    query(app, "zelt-login", "document.querySelector('button').click()");
    EXPECT_TRUE(pump_until([&] { return !navigations.empty(); }));
    EXPECT_EQ(navigations.front(), address);

    // Cookies that a server set are read back for their host.
    allow = true;
    CookieServer server;
    EXPECT_TRUE(app.navigate("zelt-login", "http://127.0.0.1:" + std::to_string(server.port()) + "/"));
    EXPECT_TRUE(pump_until([&] { return query(app, "zelt-login", "document.title") == "\"ok\""; }));
    std::optional<std::vector<cookies::Cookie>> read;
    cookies::read_all(app, "zelt-login", [&](std::vector<cookies::Cookie> list) { read = std::move(list); });
    EXPECT_TRUE(pump_until([&] { return read.has_value(); }));
    const auto pairs = cookies::for_host(read.value_or(std::vector<cookies::Cookie>{}), "127.0.0.1");
    EXPECT_EQ(pairs, (std::vector<cookies::Pair>{{"sid", "abc"}}));
    std::optional<std::vector<cookies::Cookie>> none;
    cookies::read_all(app, "main", [&](std::vector<cookies::Cookie> list) { none = std::move(list); });
    EXPECT_TRUE(none && none->empty());

    app.request_exit(0);
    return zelt::ok();
  };
  EXPECT_EQ(run_shell(std::move(handlers)), 0);
}

// The pages that no window of the program opens, in a real web view: each is
// served under its own path with its title, and what it sends or points at
// reaches no handler: the router refuses the hosts of its page commands, and
// its navigations to command addresses are refused before they load.
TEST_F(ShellWindows, PagesWithoutANativeSideAreServedAndTheirCommandsRefused) {
  Commands commands;
  zelt::shell::Handlers handlers;
  auto routes = commands.routes();
  auto audio = std::make_shared<Audio>();
  handlers.on_command = [&](App& app, const zelt::shell::PageCommand& c, zelt::shell::ReplyPtr reply) {
    return zelt::app::handle_page_command(app, routes, audio, c, reply);
  };
  struct Case {
    std::string page;
    std::string title;
    std::string action;   // a script that presses the page's button
    std::string refusal;  // the router's record, or empty for a navigation
  };
  const std::vector<Case> cases = {
      {"stand", "Тестовый стенд", "document.getElementById('ping').click()", "команда stand из окна zelt-meetings"},
      {"regression", "Регресс Zevire", "document.getElementById('run').click()",
       "команда regression из окна zelt-meetings"},
      {"record-reminder", "Записать встречу?", "document.getElementById('record').click()",
       "команда record-reminder из окна zelt-meetings"},
      {"permissions", "Доступы Zevire", "document.getElementById('check').click()", ""},
      {"zaziririz", "Скачать из КвонВидео",
       "document.querySelector('#download input').value = 'https://kvon.example/v/1',"
       " document.querySelector('#download button').click()",
       ""},
  };
  handlers.on_ready = [&](App& app) -> zelt::result<void> {
    zelt::shell::WindowOptions window;
    window.label = "zelt-meetings";
    window.page = "offline.html";
    window.size = {640, 480};
    EXPECT_TRUE(app.open_window(window));
    // The offline page's questions to "/__kimur-desktop/…" get no answer it can read.
    EXPECT_TRUE(pump_until([&] {
      return query(app, "zelt-meetings", "document.title + ' / ' + document.getElementById('network').textContent") ==
             "\"Кимур — без сети / Приложение не отвечает\"";
    }));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.page);
      EXPECT_TRUE(app.navigate("zelt-meetings", zelt::shell::page_url(c.page)));
      EXPECT_TRUE(pump_until([&] {
        return query(app, "zelt-meetings", "document.readyState + ' ' + document.title") ==
               json("complete " + c.title).dump();
      }));
      const int before = log.count("zelt");
      query(app, "zelt-meetings", c.action + ", 0");
      if (!c.refusal.empty()) {
        EXPECT_TRUE(pump_until([&] { return log.contains("[zelt] " + c.refusal + " отклонена\n"); })) << log.text();
      } else {
        pump_for(300ms);
        EXPECT_EQ(log.count("zelt"), before) << log.text();
      }
      // The page stays where it was.
      EXPECT_EQ(query(app, "zelt-meetings", "location.pathname"), json("/" + c.page).dump());
    }
    EXPECT_TRUE(commands.calls.empty());
    app.request_exit(0);
    return zelt::ok();
  };
  EXPECT_EQ(run_shell(std::move(handlers)), 0);
}

TEST_F(ShellWindows, MenuClipboardWindowEventsAndTheLastWindow) {
  std::vector<std::string> menu_events;
  std::vector<std::pair<std::string, zelt::shell::WindowEvent>> window_events;
  std::vector<zelt::shell::WindowEvent> own_events;
  std::vector<std::optional<int>> exit_requests;
  bool embedded = true;
  zelt::shell::Handlers handlers;
  handlers.on_menu = [&](App&, const std::string& id) { menu_events.push_back(id); };
  handlers.on_window = [&](App&, const std::string& label, zelt::shell::WindowEvent e) {
    window_events.emplace_back(label, e);
  };
  handlers.on_run = [&](App&, zelt::shell::RunEvent& event) {
    if (event.kind != zelt::shell::RunEventKind::ExitRequested) return;
    exit_requests.push_back(event.exit_code);
    // As embedded: the request that follows the last window is cancelled.
    if (embedded && !event.exit_code) event.prevent_exit = true;
  };
  handlers.on_ready = [&](App& app) -> zelt::result<void> {
    EXPECT_TRUE(app.install_menu(zelt::shell::Submenu{
        "Zelt", {{"zelt-meetings", "Встречи…", "CmdOrCtrl+1"}, {"zelt-recordings", "Записи встреч…", "CmdOrCtrl+2"}}}));
    zelt::shell::WindowOptions options;
    options.label = "zelt-meetings";
    options.title = "Окно с меню";
    options.on_event = [&](zelt::shell::WindowEvent e) { own_events.push_back(e); };
    EXPECT_TRUE(app.open_window(options));
    GtkWindow* window = toplevel_titled("Окно с меню");
    EXPECT_TRUE(window);
    if (window) {
      EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
      // The accelerators reach the menu handler through the real key path.
      gtk_test_widget_send_key(web_view_of(window), GDK_KEY_2, GDK_CONTROL_MASK);
      EXPECT_TRUE(pump_until([&] { return !menu_events.empty(); }, 20s));
      gtk_test_widget_send_key(web_view_of(window), GDK_KEY_1, GDK_CONTROL_MASK);
      EXPECT_TRUE(pump_until([&] { return menu_events.size() == 2; }, 20s));
      EXPECT_EQ(menu_events, (std::vector<std::string>{"zelt-recordings", "zelt-meetings"}));
      // The window's menu bar: the shell's application menu with «Выход»,
      // then the "Zelt" submenu appended after it.
      GMenuModel* bar = gtk_application_get_menubar(gtk_window_get_application(window));
      EXPECT_TRUE(bar);
      if (bar) {
        EXPECT_EQ(g_menu_model_get_n_items(bar), 2);
        const auto label_of = [](GMenuModel* model, int index) {
          gchar* label = nullptr;
          g_menu_model_get_item_attribute(model, index, G_MENU_ATTRIBUTE_LABEL, "s", &label);
          std::string out = label ? label : "";
          g_free(label);
          return out;
        };
        EXPECT_EQ(label_of(bar, 0), "Fendo");
        EXPECT_EQ(label_of(bar, 1), "Zelt");
        GMenuModel* application = g_menu_model_get_item_link(bar, 0, G_MENU_LINK_SUBMENU);
        EXPECT_TRUE(application);
        if (application) {
          EXPECT_EQ(g_menu_model_get_n_items(application), 1);
          EXPECT_EQ(label_of(application, 0), "Выход");
          g_object_unref(application);
        }
      }
    }

    app.write_clipboard("https://zelt.kimur.ru/r/123?psw=x");
    std::optional<std::optional<std::string>> clip;
    app.read_clipboard([&](std::optional<std::string> text) { clip = std::move(text); });
    EXPECT_TRUE(pump_until([&] { return clip.has_value(); }));
    EXPECT_EQ(clip.value_or(std::nullopt), "https://zelt.kimur.ru/r/123?psw=x");

    // The last window's destruction asks to exit without a code; embedded
    // cancels that, and the loop goes on.
    app.close_window("zelt-meetings");
    EXPECT_TRUE(pump_until([&] { return !app.has_window("zelt-meetings"); }));
    EXPECT_EQ(exit_requests, (std::vector<std::optional<int>>{std::nullopt}));
    EXPECT_FALSE(window_events.empty());
    EXPECT_EQ(window_events.back(), std::make_pair(std::string("zelt-meetings"), zelt::shell::WindowEvent::Destroyed));
    EXPECT_FALSE(own_events.empty());
    if (!own_events.empty()) {
      EXPECT_EQ(own_events.back(), zelt::shell::WindowEvent::Destroyed);
    }
    EXPECT_TRUE(app.window_labels().empty());

    // A delayed function runs on the main thread after its delay.
    bool delayed = false;
    app.post_after(10ms, [&] { delayed = true; });
    EXPECT_TRUE(pump_until([&] { return delayed; }));
    // Posted from another thread, run on this one.
    std::atomic<bool> posted{false};
    std::thread([&] { app.post([&] { posted = true; }); }).join();
    EXPECT_TRUE(pump_until([&] { return posted.load(); }));

    embedded = false;
    app.request_exit(7);
    return zelt::ok();
  };
  EXPECT_EQ(run_shell(std::move(handlers)), 7);
  EXPECT_EQ(exit_requests.back(), 7);
}

TEST_F(ShellWindows, CtrlQEndsTheRunInEveryMode) {
  // Embedded, closing the last window is cancelled; «Выход» asks with a code
  // and so ends the run all the same.
  std::vector<std::optional<int>> exit_requests;
  zelt::shell::Handlers handlers;
  handlers.on_run = [&](App&, zelt::shell::RunEvent& event) {
    if (event.kind != zelt::shell::RunEventKind::ExitRequested) return;
    exit_requests.push_back(event.exit_code);
    if (!event.exit_code) event.prevent_exit = true;
  };
  handlers.on_ready = [&](App& app) -> zelt::result<void> {
    zelt::shell::WindowOptions options;
    options.label = "zelt-meetings";
    options.title = "Окно для выхода";
    EXPECT_TRUE(app.open_window(options));
    GtkWindow* window = toplevel_titled("Окно для выхода");
    EXPECT_TRUE(window);
    if (!window) {
      app.request_exit(1);
      return zelt::ok();
    }
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    gtk_test_widget_send_key(web_view_of(window), GDK_KEY_q, GDK_CONTROL_MASK);
    // A key that went nowhere ends the run with another code.
    app.post_after(30s, [&app] { app.request_exit(1); });
    return zelt::ok();
  };
  EXPECT_EQ(run_shell(std::move(handlers)), 0);
  EXPECT_EQ(exit_requests, (std::vector<std::optional<int>>{0}));
}

}  // namespace
