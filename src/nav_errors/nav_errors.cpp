/*
 * Turns a failed page load into a log record and a self-contained HTML page. The entry point first
 * drops failures that need no page, then logs a message with the address shortened, and last
 * builds the page from the original failure. Text from the failure is HTML-escaped before it
 * enters the markup. Nothing is kept between calls; the hint table and the page head are
 * constants.
 */
#include "nav_errors/nav_errors.hpp"

#include "error_log/error_log.hpp"

#include <nlohmann/json.hpp>

namespace nav_errors {
namespace {

// Continues the search after the inserted text, so a replacement that contains the pattern is not
// matched again: with "&" to "&amp;", "a&b" becomes "a&amp;b" and the search resumes at "b". An
// empty pattern would match at every position, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// Both bounds are inclusive and the codes are negative, so first is the lower number: the row
// -1205 to -1202 covers -1203, while -1201 falls in no row.
struct HintRow {
  int64_t first;
  int64_t last;
  std::string_view text;
};

// Hints by code of the URL domain.
constexpr HintRow kHints[] = {
    {-1206, -1206,
     "Сервер требует клиентский сертификат, подходящий не найден. Проверьте сертификат в связке ключей."},
    {-1205, -1202,
     "Сертификат сервера не доверенный. Проверьте, что в системе установлены корневые сертификаты "
     "(Минцифры, корпоративный УЦ)."},
    {-1200, -1200, "Не удалось установить защищённое соединение."},
    {-1009, -1009, "Сервер недоступен: проверьте сеть или VPN."},
    {-1004, -1003, "Сервер недоступен: проверьте сеть или VPN."},
    {-1001, -1001, "Сервер не ответил вовремя."},
};

// Leaves body and main open; error_page appends the content and closes both.
constexpr std::string_view kHead =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Кимур</title><style>"
    "body{margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#f7f3f0;font-family:-apple-system,sans-serif;color:#312921}"
    "main{max-width:520px;text-align:center}"
    "button{margin-top:16px;padding:8px 20px;border:0;border-radius:8px;background:#1b4de3;"
    "color:#fff;font-size:14px;cursor:pointer}"
    "code{display:block;margin-top:12px;color:#88959c;font-size:12px;word-break:break-all}"
    "</style></head><body><main><h2>Страница не загрузилась</h2>";

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  return out;
}

std::string short_address(std::string_view address) {
  return std::string(address.substr(0, address.find_first_of("?#")));
}

std::string hint(std::string_view domain, int64_t code) {
  if (domain != kUrlDomain) return {};
  for (const auto& row : kHints) {
    if (code >= row.first && code <= row.last) return std::string(row.text);
  }
  return {};
}

bool ignored(std::string_view domain, int64_t code) {
  return (domain == kWebKitDomain && code == 102) || (domain == kUrlDomain && code == -999);
}

// The prefix test is case-sensitive, and an address of any other scheme gets no button, so it
// never reaches the script. Bytes that are not valid UTF-8 are replaced while the literal is
// written; the default handler would throw instead.
std::string retry_button(std::string_view address) {
  if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0) return {};
  // A JSON string is a valid script string literal; the HTML escape makes it
  // safe inside the double-quoted attribute, and the parser undoes it.
  const std::string literal =
      nlohmann::json(std::string(address)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "<button onclick=\"" + escape_html("location.href=" + literal) + "\">Повторить</button>";
}

std::string error_page(const Failure& failure) {
  const std::string address = failure.address.value_or("");
  std::string page(kHead);
  page += "<p>" + escape_html(failure.message) + "</p>";
  // A code without a hint leaves this paragraph empty; the domain and code below still identify
  // the failure.
  page += "<p>" + escape_html(hint(failure.domain, failure.code)) + "</p>";
  page += "<code>" + escape_html(failure.domain) + " " + std::to_string(failure.code) + " · " +
          escape_html(address) + "</code>";
  page += retry_button(address);
  page += "</main></body></html>";
  return page;
}

std::optional<std::string> handle_failure(const Failure& failure, std::string_view stage) {
  if (ignored(failure.domain, failure.code)) return std::nullopt;
  const std::string address = failure.address.value_or("");
  const std::string brief = short_address(address);
  // The record never carries the query or fragment, also where the platform
  // wrote the whole address into its own message.
  std::string message = failure.message;
  // The brief form is a prefix of the address, so a longer address means that something was cut
  // off. The test also keeps an absent address, which is empty here, out of the replacement.
  if (address.size() > brief.size()) replace_all(message, address, brief);
  error_log::report("navigation", message,
                    "этап: " + std::string(stage) + "\nдомен ошибки: " + failure.domain +
                        "\nкод ошибки: " + std::to_string(failure.code) + "\nадрес: " + brief);
  return error_page(failure);
}

}  // namespace nav_errors
