/*
 * Checks how a failed page load turns into a hint, an error page with a retry button and a log
 * record. Most cases feed a domain and code, or a whole Failure, to nav_errors and compare the
 * text that comes back. The retry button is tested by a round trip: retry_target undoes the HTML
 * and JSON layers of the page and must return the address that went in. The WebKitErrors cases
 * cover the step before, where GLib and WebKit errors are mapped onto the domains and codes that
 * the hint table is keyed by.
 */
#include "nav_errors/nav_errors.hpp"
#include "shell/webkit_errors.hpp"

#include "support/error_log_capture.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace {

using nav_errors::Failure;

// Expected for four neighbouring codes, -1205 to -1202, so a change of wording in the hint table
// has to be repeated here once.
constexpr const char* kServerHint =
    "Сертификат сервера не доверенный. Проверьте, что в системе установлены корневые сертификаты "
    "(Минцифры, корпоративный УЦ).";
constexpr const char* kNetworkHint = "Сервер недоступен: проверьте сеть или VPN.";

// The hint depends on the pair of domain and code, not on the code alone: -1004 gives the network
// hint in NSURLErrorDomain and an empty string in WebKitErrorDomain. Codes without a hint are
// listed too, so that widening a range by accident, say from -1202 to -1201, fails here.
TEST(NavErrors, HintTable) {
  struct Case {
    const char* domain;
    int64_t code;
    std::string hint;
  };
  const Case cases[] = {
      {"NSURLErrorDomain", -1206,
       "Сервер требует клиентский сертификат, подходящий не найден. Проверьте сертификат в связке ключей."},
      {"NSURLErrorDomain", -1205, kServerHint},
      {"NSURLErrorDomain", -1204, kServerHint},
      {"NSURLErrorDomain", -1203, kServerHint},
      {"NSURLErrorDomain", -1202, kServerHint},
      {"NSURLErrorDomain", -1201, ""},
      {"NSURLErrorDomain", -1200, "Не удалось установить защищённое соединение."},
      {"NSURLErrorDomain", -1207, ""},
      {"NSURLErrorDomain", -1009, kNetworkHint},
      {"NSURLErrorDomain", -1004, kNetworkHint},
      {"NSURLErrorDomain", -1003, kNetworkHint},
      {"NSURLErrorDomain", -1005, ""},
      {"NSURLErrorDomain", -1002, ""},
      {"NSURLErrorDomain", -1001, "Сервер не ответил вовремя."},
      {"NSURLErrorDomain", -999, ""},
      {"WebKitErrorDomain", -1004, ""},
      {"g-io-error-quark", -1001, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nav_errors::hint(c.domain, c.code), c.hint) << c.domain << " " << c.code;
}

// Swapping the two domains while keeping the codes must turn the answer to false, which shows that
// each code is ignored only within its own domain.
TEST(NavErrors, OnlyCancelledAndPolicyInterruptedLoadsAreIgnored) {
  EXPECT_TRUE(nav_errors::ignored("WebKitErrorDomain", 102));
  EXPECT_TRUE(nav_errors::ignored("NSURLErrorDomain", -999));
  EXPECT_FALSE(nav_errors::ignored("NSURLErrorDomain", 102));
  EXPECT_FALSE(nav_errors::ignored("WebKitErrorDomain", -999));
  EXPECT_FALSE(nav_errors::ignored("WebKitErrorDomain", 101));
}

// The single quote is left as it is, so escaped text fits an attribute only when that attribute is
// delimited by double quotes. Text that already looks escaped is escaped again, so the reader sees
// exactly the characters that were passed in.
TEST(NavErrors, EscapeHtml) {
  EXPECT_EQ(nav_errors::escape_html(R"(a&b<c>"d'e)"), "a&amp;b&lt;c&gt;&quot;d'e");
  EXPECT_EQ(nav_errors::escape_html("&lt;"), "&amp;lt;");
  EXPECT_EQ(nav_errors::escape_html("Кимур"), "Кимур");
}

// What the HTML parser makes of an attribute value (the four escapes used).
std::string unescape_html(std::string text) {
  // Each entity is decoded in one pass from left to right and its output is never scanned again.
  // For "&amp;lt;" the loop matches "&amp;" at 0, appends "&", jumps to 5 and copies "lt;", giving
  // "&lt;" and not "<". Replacing one entity after another over the whole text could decode twice.
  const std::pair<const char*, const char*> escapes[] = {{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [from, to] : escapes) {
      if (text.compare(i, std::strlen(from), from) == 0) {
        out += to;
        i += std::strlen(from);
        replaced = true;
        break;
      }
    }
    // With no entity at this position one byte is copied, so a lone "&" and the bytes of UTF-8
    // letters pass through unchanged.
    if (!replaced) out += text[i++];
  }
  return out;
}

// The address that the page's retry button goes to, read the way a browser would.
std::string retry_target(const std::string& page) {
  const std::string open = "onclick=\"";
  const auto start = page.find(open);
  if (start == std::string::npos) return "<no button>";
  // The first double quote after the opening one ends the attribute, as in a browser. A quote from
  // the address that was not escaped would therefore cut the script short, and the comparison in
  // the calling test would fail.
  const auto end = page.find('"', start + open.size());
  const std::string script = unescape_html(page.substr(start + open.size(), end - start - open.size()));
  const std::string prefix = "location.href=";
  if (script.rfind(prefix, 0) != 0) return "<bad script>";
  // The rest of the script has to be exactly one JSON string. Anything after it, such as a second
  // statement, makes parse throw, which fails the test.
  return nlohmann::json::parse(script.substr(prefix.size())).get<std::string>();
}

// The addresses hold the characters that matter to either layer: quotes and a backslash for the
// JSON string, and "&", "<", ">" and quotes for the attribute. A double quote in the address
// becomes \" in the script and then \&quot; in the page, and retry_target undoes these in reverse
// order.
TEST(NavErrors, RetryGoesBackToExactlyTheAddress) {
  for (const std::string& address :
       {std::string("https://navri.kimur.ru/auth?a=1&b=\"x\"&c='y'#frag"), std::string("http://h/p?q=<b>&r=\\")}) {
    SCOPED_TRACE(address);
    const std::string page = nav_errors::error_page(Failure{"NSURLErrorDomain", -1004, "boom", address});
    EXPECT_EQ(retry_target(page), address);
    // The address shown in the code line is escaped text.
    EXPECT_NE(page.find("<code>NSURLErrorDomain -1004 · " + nav_errors::escape_html(address) + "</code>"),
              std::string::npos);
  }
}

TEST(NavErrors, RetryOnlyForWebAddresses) {
  for (const char* address : {"", "file:///tmp/x", "about:blank", "kimur-app://localhost/zelt.html",
                              "HTTPS://example.org/", "ftp://example.org/"}) {
    EXPECT_EQ(nav_errors::retry_button(address), "") << address;
    const auto page = nav_errors::error_page(Failure{"NSURLErrorDomain", -1004, "x", std::string(address)});
    EXPECT_EQ(page.find("<button"), std::string::npos) << address;
  }
  // A failure without an address is a separate case from one with an empty address, and the page
  // must be built for both.
  EXPECT_EQ(nav_errors::error_page(Failure{"NSURLErrorDomain", -1004, "x", std::nullopt}).find("<button"),
            std::string::npos);
}

TEST(NavErrors, PageShowsMessageAndHintAsText) {
  const auto page =
      nav_errors::error_page(Failure{"NSURLErrorDomain", -1201, "<b>bad</b> & <script>x()</script>", "https://h/"});
  EXPECT_NE(page.find("<p>&lt;b&gt;bad&lt;/b&gt; &amp; &lt;script&gt;x()&lt;/script&gt;</p>"), std::string::npos);
  EXPECT_EQ(page.find("<b>bad"), std::string::npos);
  // The search covers the whole page, so this also requires that the page's own markup has no bare
  // script tag; the button relies on its onclick attribute instead.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // No hint for -1201: the paragraph is there and empty.
  EXPECT_NE(page.find("</p><p></p><code>"), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Кимур</title>"), std::string::npos);
  EXPECT_NE(page.find("<h2>Страница не загрузилась</h2>"), std::string::npos);
  EXPECT_NE(page.find(">Повторить</button>"), std::string::npos);
}

// The two outputs treat the address differently. The page keeps it whole, since retrying needs the
// query, while the log drops everything from "?" on, both in the address field and where the
// address is repeated inside the message.
TEST(NavErrors, FailureIsLoggedWithTheShortAddress) {
  zelt::testing::ErrorLogCapture log;
  const std::string address = "https://navri.kimur.ru/auth?code=secret#state";
  const auto page = nav_errors::handle_failure(
      Failure{"NSURLErrorDomain", -1004, "Could not connect to " + address, address}, nav_errors::kBeforeResponse);
  ASSERT_TRUE(page);
  EXPECT_EQ(retry_target(*page), address);
  const std::string text = log.text();
  EXPECT_NE(text.find("[navigation] Could not connect to https://navri.kimur.ru/auth\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    этап: до ответа сервера\n    домен ошибки: NSURLErrorDomain\n    код ошибки: -1004\n"
                      "    адрес: https://navri.kimur.ru/auth\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("state"), std::string::npos);
}

// An ignored failure yields no page and no record, so a caller can use the empty result as the
// sign to leave the window alone. The third call reuses code -999 in the other domain and must
// give both, which shows that the zero count before it does not come from a capture that records
// nothing.
TEST(NavErrors, IgnoredFailuresLeaveNoRecordAndNoPage) {
  zelt::testing::ErrorLogCapture log;
  EXPECT_FALSE(nav_errors::handle_failure(Failure{"NSURLErrorDomain", -999, "cancelled", "https://h/"},
                                          nav_errors::kBeforeResponse));
  EXPECT_FALSE(nav_errors::handle_failure(Failure{"WebKitErrorDomain", 102, "interrupted", "https://h/"},
                                          nav_errors::kAfterResponse));
  EXPECT_EQ(log.count("navigation"), 0);
  EXPECT_TRUE(nav_errors::handle_failure(Failure{"WebKitErrorDomain", -999, "x", std::nullopt},
                                         nav_errors::kAfterResponse));
  EXPECT_EQ(log.count("navigation"), 1);
  EXPECT_TRUE(log.contains("    этап: после ответа сервера\n"));
  EXPECT_TRUE(log.contains("    адрес: \n") || log.contains("    код ошибки: -999\n"));
}

// Domains are compared by quark name, because map_load_error takes the domain as a string. Listed
// codes are translated; others keep their domain and number, both for an unlisted code of a known
// domain (G_IO_ERROR_NOT_FOUND) and for an unknown domain.
TEST(WebKitErrors, LoadFailuresMapOntoTheHintDomains) {
  struct Case {
    GQuark domain;
    int code;
    const char* to_domain;
    int64_t to_code;
  };
  const Case cases[] = {
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, "WebKitErrorDomain", 102},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, "WebKitErrorDomain", 101},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, "NSURLErrorDomain", -999},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, "NSURLErrorDomain", -1002},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, "NSURLErrorDomain", -999},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, "NSURLErrorDomain", -1004},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "NSURLErrorDomain", -1001},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "NSURLErrorDomain", -1009},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "NSURLErrorDomain", -1003},
      {G_TLS_ERROR, G_TLS_ERROR_CERTIFICATE_REQUIRED, "NSURLErrorDomain", -1206},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, "NSURLErrorDomain", -1202},
      {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, "NSURLErrorDomain", -1200},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "g-io-error-quark", G_IO_ERROR_NOT_FOUND},
  };
  for (const auto& c : cases) {
    const auto mapped = zelt::shell::map_load_error(g_quark_to_string(c.domain), c.code);
    EXPECT_EQ(mapped.domain, c.to_domain) << g_quark_to_string(c.domain) << " " << c.code;
    EXPECT_EQ(mapped.code, c.to_code) << g_quark_to_string(c.domain) << " " << c.code;
  }
  EXPECT_EQ(zelt::shell::map_load_error("other-domain", 7).domain, "other-domain");
  EXPECT_EQ(zelt::shell::map_load_error("other-domain", 7).code, 7);
}

// The argument is a set of flags, so several reasons can arrive together while only one code comes
// out. An unknown authority wins over expiry: both flags give -1203, which has a hint, where
// expiry alone gives -1201, which has none. An empty set still yields a certificate code, -1202.
TEST(WebKitErrors, RefusedCertificatesMapOntoCertificateCodes) {
  using zelt::shell::map_tls_errors;
  EXPECT_EQ(map_tls_errors(G_TLS_CERTIFICATE_UNKNOWN_CA).code, -1203);
  EXPECT_EQ(map_tls_errors(G_TLS_CERTIFICATE_BAD_IDENTITY).code, -1202);
  EXPECT_EQ(map_tls_errors(G_TLS_CERTIFICATE_NOT_ACTIVATED).code, -1204);
  EXPECT_EQ(map_tls_errors(G_TLS_CERTIFICATE_EXPIRED).code, -1201);
  EXPECT_EQ(map_tls_errors(G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_UNKNOWN_CA).code, -1203);
  EXPECT_EQ(map_tls_errors(0).code, -1202);
  EXPECT_EQ(map_tls_errors(G_TLS_CERTIFICATE_UNKNOWN_CA).domain, "NSURLErrorDomain");
  // Every refused certificate but an expired one gets a hint.
  EXPECT_NE(nav_errors::hint("NSURLErrorDomain", map_tls_errors(G_TLS_CERTIFICATE_UNKNOWN_CA).code), "");
  EXPECT_EQ(nav_errors::hint("NSURLErrorDomain", map_tls_errors(G_TLS_CERTIFICATE_EXPIRED).code), "");
}

}  // namespace
