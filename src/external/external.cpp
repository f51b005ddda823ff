/*
 * Turns link text into a scheme and address, and hands it to the desktop's opener when the scheme
 * is on a fixed list. Callers parse first, then test or open the result; a refusal or a failed
 * start ends in an error-log record and false.
 */
#include "external/external.hpp"

#include "base/process.hpp"
#include "base/url_text.hpp"
#include "error_log/error_log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>

namespace external {

std::optional<Link> parse(std::string_view text) {
  const std::string lenient = zelt::url_text::lenient(text);
  // The parse result only points into the lenient string, which must therefore outlive it; the
  // same string, not the caller's text, becomes the link's text.
  auto parsed = boost::urls::parse_uri(lenient);
  if (!parsed) return std::nullopt;
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return Link{std::move(scheme), lenient};
}

bool is_external(const Link& link) {
  // Compared exactly, so this relies on parse() having lowered the scheme: a Link built by hand
  // with "HTTP" is refused.
  static constexpr std::array<std::string_view, 4> kSchemes = {"tel", "http", "https", "mailto"};
  return std::find(kSchemes.begin(), kSchemes.end(), link.scheme) != kSchemes.end();
}

zelt::result<void> launch_default(const std::string& address) {
  // An argument list, never a shell: the address cannot become a command.
  return zelt::process::start_detached("xdg-open", {address});
}

bool open(const Link& link, const Launcher& launcher) {
  if (!is_external(link)) {
    error_log::report("shell", "внешняя ссылка отклонена: схема " + link.scheme);
    return false;
  }
  if (auto started = launcher(link.text); !started) {
    error_log::report("shell", "не удалось открыть " + link.text + ": " + started.error());
    return false;
  }
  return true;
}

}  // namespace external

bool is_outside_link(const external::Link& link) { return external::is_external(link); }
