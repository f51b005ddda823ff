/*
 * Checks which links leave the application and how they are launched, what a window with the
 * bridge may load, and which cookies belong to a host and how they are read. Most rules stand as
 * tables run through one loop. The link tests hand external::open a launcher of their own, so
 * calls can be counted and no browser starts. The cookie reads run against FakeApp, whose queues
 * let a test decide when the store answers and when the time limit fires. A log capture has to
 * exist before the call whose record it checks.
 */
#include "base/process.hpp"
#include "cookies/cookies.hpp"
#include "external/external.hpp"
#include "shell/navigation_policy.hpp"

#include "support/error_log_capture.hpp"
#include "support/fake_app.hpp"

#include <gtest/gtest.h>

namespace {

using zelt::testing::ErrorLogCapture;
using zelt::testing::FakeApp;

TEST(External, OnlyTelHttpHttpsAndMailtoAreExternal) {
  struct Case {
    const char* text;
    bool external;
  };
  const Case cases[] = {
      {"https://zelt.kimur.ru/r/1", true}, {"http://example.org/", true}, {"HTTPS://Example.org/", true},
      {"mailto:someone@kimur.ru", true},   {"MailTo:a@b", true},          {"tel:+79990000000", true},
      {"file:///etc/passwd", false},      {"kimur-app://localhost/x", false}, {"kimur-cmd://zelt/join", false},
      {"javascript:alert(1)", false},     {"ftp://example.org/", false},  {"zelt://join?id=1", false},
      {"about:blank", false},             {"data:text/html,x", false},
  };
  for (const auto& c : cases) {
    const auto link = external::parse(c.text);
    // Links marked false have to parse as well: they are refused for their scheme, not for being
    // malformed.
    ASSERT_TRUE(link) << c.text;
    EXPECT_EQ(external::is_external(*link), c.external) << c.text;
    // Both predicates are held to the same column, so they cannot drift apart unnoticed.
    EXPECT_EQ(is_outside_link(*link), c.external) << c.text;
  }
  EXPECT_FALSE(external::parse("no link"));
  // Spaces and non-ASCII letters are percent-encoded as UTF-8: "П" becomes %D0%9F and the space
  // %20, while ":", "@" and "?" stay.
  EXPECT_EQ(external::parse("mailto:a@b.c?subject=Привет мир")->text,
            "mailto:a@b.c?subject=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82%20%D0%BC%D0%B8%D1%80");
  // The scheme is lower-cased for comparison, but the text keeps its spelling, and the text is
  // what gets launched.
  EXPECT_EQ(external::parse("HTTPS://Example.org/A")->scheme, "https");
  EXPECT_EQ(external::parse("HTTPS://Example.org/A")->text, "HTTPS://Example.org/A");
}

TEST(External, OpensThroughTheLauncherWithTheWholeLink) {
  ErrorLogCapture log;
  // Keeps the addresses in call order, so one comparison proves a single launch per link with
  // query, fragment and escapes intact.
  std::vector<std::string> launched;
  const auto launcher = [&](const std::string& address) -> zelt::result<void> {
    launched.push_back(address);
    return zelt::ok();
  };
  for (const char* text : {"https://h/p?a=1&b=2#f", "mailto:a@b.c?subject=x%20y", "tel:+79990000000",
                           "HTTP://H/"}) {
    const auto link = external::parse(text);
    ASSERT_TRUE(link) << text;
    EXPECT_TRUE(external::open(*link, launcher)) << text;
  }
  const std::vector<std::string> expected = {"https://h/p?a=1&b=2#f", "mailto:a@b.c?subject=x%20y",
                                             "tel:+79990000000", "HTTP://H/"};
  EXPECT_EQ(launched, expected);
  EXPECT_EQ(log.count("shell"), 0);
}

TEST(External, RefusesOtherSchemesWithARecord) {
  ErrorLogCapture log;
  int launched = 0;
  const auto launcher = [&](const std::string&) -> zelt::result<void> {
    ++launched;
    return zelt::ok();
  };
  EXPECT_FALSE(external::open(*external::parse("file:///etc/passwd"), launcher));
  // The scheme is reported in lower case. Each record ends right after it, so the rest of a
  // refused link stays out of the log.
  EXPECT_FALSE(external::open(*external::parse("Kimur-App://localhost/x"), launcher));
  EXPECT_EQ(launched, 0);
  EXPECT_TRUE(log.contains("[shell] внешняя ссылка отклонена: схема file\n")) << log.text();
  EXPECT_TRUE(log.contains("[shell] внешняя ссылка отклонена: схема kimur-app\n")) << log.text();
}

TEST(External, LauncherThatCannotStartIsRecorded) {
  ErrorLogCapture log;
  // A real process start on a path that does not exist, so the reason in the record is the
  // system's own error text.
  const auto missing = [](const std::string& address) {
    return zelt::process::start_detached("/nonexistent/xdg-open", {address});
  };
  EXPECT_FALSE(external::open(*external::parse("https://h/p?q=1"), missing));
  EXPECT_TRUE(log.contains("[shell] не удалось открыть https://h/p?q=1: No such file or directory\n")) << log.text();
}

TEST(NavigationPolicy, WindowsWithTheBridgeStayWithinTheEmbeddedPages) {
  using zelt::shell::Verdict;
  // Two verdicts per address, because a page that may load in the window itself may still not open
  // another one: about:blank is Allow, then Refuse.
  struct Case {
    const char* url;
    Verdict navigation;
    Verdict new_window;
  };
  // The host has to match whole, so "localhost.evil" is refused although it begins with
  // "localhost". Likewise about:blank does not open the way for about:config.
  const Case cases[] = {
      {"kimur-app://localhost/zelt.html", Verdict::Allow, Verdict::Refuse},
      {"kimur-app://localhost/", Verdict::Allow, Verdict::Refuse},
      {"about:blank", Verdict::Allow, Verdict::Refuse},
      {"https://zelt.kimur.ru/r/1", Verdict::OpenOutside, Verdict::OpenOutside},
      {"mailto:a@b.c", Verdict::OpenOutside, Verdict::OpenOutside},
      {"tel:+7999", Verdict::OpenOutside, Verdict::OpenOutside},
      {"kimur-app://elsewhere/zelt.html", Verdict::Refuse, Verdict::Refuse},
      {"kimur-app://localhost.evil/zelt.html", Verdict::Refuse, Verdict::Refuse},
      {"file:///etc/passwd", Verdict::Refuse, Verdict::Refuse},
      {"kimur-cmd://zelt/join", Verdict::Refuse, Verdict::Refuse},
      {"data:text/html,<p>x", Verdict::Refuse, Verdict::Refuse},
      {"javascript:alert(1)", Verdict::Refuse, Verdict::Refuse},
      {"about:config", Verdict::Refuse, Verdict::Refuse},
      {"", Verdict::Refuse, Verdict::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelt::shell::bridge_navigation(c.url), c.navigation) << c.url;
    EXPECT_EQ(zelt::shell::bridge_new_window(c.url), c.new_window) << c.url;
  }
}

TEST(Cookies, DomainMatches) {
  struct Case {
    const char* domain;
    const char* host;
    bool match;
  };
  // Leading dots in the domain are ignored, even two. The host must equal the domain or end with
  // it after a dot, so "xkimur.ru" fails. Letter case in the domain counts; the "NAVRI" label
  // stands before the compared part, so its case changes nothing.
  const Case cases[] = {
      {".kimur.ru", "kimur.ru", true},          {".kimur.ru", "navri.kimur.ru", true},
      {"kimur.ru", "navri.kimur.ru", true},      {"kimur.ru", "a.b.kimur.ru", true},
      {"..kimur.ru", "navri.kimur.ru", true},    {"navri.kimur.ru", "navri.kimur.ru", true},
      {"kimur.ru", "xkimur.ru", false},          {".kimur.ru", "evilkimur.ru", false},
      {"Kimur.ru", "kimur.ru", false},           {"kimur.ru", "NAVRI.kimur.ru", true},
      {"navri.kimur.ru", "kimur.ru", false},     {"kimur.ru", "kimur.ru.evil", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookies::domain_matches(c.domain, c.host), c.match) << c.domain << " / " << c.host;
  }
}

TEST(Cookies, ForHostKeepsTheHostsCookiesInOrder) {
  const std::vector<cookies::Cookie> all = {{".kimur.ru", "a", "1"},
                                            {"zelt.kimur.ru", "b", "2"},
                                            {"navri.kimur.ru", "c", "3"},
                                            {"other.ru", "d", "4"},
                                            {"kimur.ru", "e", "5"}};
  // Cookies "a" and "e" come from the parent domain and "c" from the host itself. "b" belongs to a
  // sibling host and is left out.
  const auto pairs = cookies::for_host(all, "navri.kimur.ru");
  const std::vector<cookies::Pair> expected = {{"a", "1"}, {"c", "3"}, {"e", "5"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(cookies::for_host(all, "example.org").empty());
}

// The callback captures this, so a Collected must stay in place for as long as a read can still
// answer.
struct Collected {
  int calls = 0;
  std::vector<cookies::Cookie> list;
  std::function<void(std::vector<cookies::Cookie>)> callback() {
    return [this](std::vector<cookies::Cookie> l) {
      ++calls;
      list = std::move(l);
    };
  }
};

TEST(Cookies, ReadAllAnswersOnce) {
  {
    // No window labelled "main": an empty list at once.
    FakeApp app;
    Collected got;
    cookies::read_all(app, "main", got.callback());
    EXPECT_EQ(got.calls, 1);
    EXPECT_TRUE(got.list.empty());
    EXPECT_TRUE(app.delayed.empty());
  }
  {
    // The store answers; the time limit that fires later changes nothing.
    FakeApp app;
    app.add_window("main");
    // With an entry here the double answers inside read_all, before the time limit can run.
    app.cookies["main"] = {{".kimur.ru", "sid", "x"}};
    Collected got;
    cookies::read_all(app, "main", got.callback());
    EXPECT_EQ(got.calls, 1);
    ASSERT_EQ(got.list.size(), 1u);
    EXPECT_EQ(got.list[0].name, "sid");
    ASSERT_EQ(app.delayed.size(), 1u);
    EXPECT_EQ(app.delayed[0].delay, std::chrono::milliseconds(cookies::kReadLimit));
    app.run_delayed();
    EXPECT_EQ(got.calls, 1);
  }
  {
    // The store never answers: an empty list once the limit has passed; a
    // late answer is dropped.
    FakeApp app;
    app.add_window("main");
    Collected got;
    cookies::read_all(app, "main", got.callback());
    EXPECT_EQ(got.calls, 0);
    app.run_delayed();
    EXPECT_EQ(got.calls, 1);
    EXPECT_TRUE(got.list.empty());
    ASSERT_EQ(app.pending_cookie_reads.size(), 1u);
    // The late answer carries a cookie, so a list that is still empty proves it was dropped.
    app.pending_cookie_reads[0]({{"kimur.ru", "late", "1"}});
    EXPECT_EQ(got.calls, 1);
    EXPECT_TRUE(got.list.empty());
  }
  {
    // The read is dropped without an answer (the window went away): empty list.
    FakeApp app;
    app.add_window("main");
    Collected got;
    cookies::read_all(app, "main", got.callback());
    app.pending_cookie_reads.clear();
    EXPECT_EQ(got.calls, 0);
    // The queued time limit still holds the request after the read is gone, hence no call so far.
    // Clearing it lets go of the last holder, and that alone delivers the empty list, without the
    // limit having run.
    app.delayed.clear();
    EXPECT_EQ(got.calls, 1);
    EXPECT_TRUE(got.list.empty());
  }
}

}  // namespace
