/*
 * Judges an address by its text: a navigation is matched against the embedded and empty pages
 * first, then shares the outside-link test with new-window requests.
 */
#include "shell/navigation_policy.hpp"

#include "external/external.hpp"
#include "shell/shell.hpp"

#include <string>

namespace zelt::shell {
namespace {

bool embedded_page(std::string_view url) {
  // The closing slash ends the host name, so a host such as localhost2 does not match.
  const std::string prefix = std::string(kPageOrigin) + "/";
  return url.substr(0, prefix.size()) == prefix;
}

bool empty_page(std::string_view url) {
  // about:blank#top is compared as about:blank; without a # the whole address is compared.
  const auto end = url.find('#');
  const auto page = url.substr(0, end);
  return page == "about:blank" || page == "about:srcdoc";
}

// An address that does not parse is refused.
Verdict outside_or_refused(std::string_view url) {
  const auto link = external::parse(url);
  return link && is_outside_link(*link) ? Verdict::OpenOutside : Verdict::Refuse;
}

}  // namespace

Verdict bridge_navigation(std::string_view url) {
  if (embedded_page(url) || empty_page(url)) return Verdict::Allow;
  return outside_or_refused(url);
}

Verdict bridge_new_window(std::string_view url) { return outside_or_refused(url); }

}  // namespace zelt::shell
