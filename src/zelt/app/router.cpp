/*
 * Parses a page's command URL and picks its handler by scanning kRouteTable for the window label
 * and host. parse_command_url copies the pieces it needs into a CommandUrl, which kimur_cmd then
 * lends to the handler for the length of the call.
 */
#include "zelt/app/router.hpp"

#include "base/url_text.hpp"
#include "error_log/error_log.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace zelt::app {

std::optional<std::string> CommandUrl::param(std::string_view key) const {
  const auto it = std::find_if(query.begin(), query.end(), [&](const auto& p) { return p.first == key; });
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<CommandUrl> parse_command_url(std::string_view text) {
  const std::string lenient = zelt::url_text::lenient(text);
  // The parsed URL is a view into the lenient text, which must therefore outlive every use of it
  // below.
  auto parsed = boost::urls::parse_uri(lenient);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (scheme != "kimur-cmd") return std::nullopt;

  CommandUrl out;
  out.text = std::string(text);
  out.host = std::string(url.encoded_host());
  out.path = std::string(url.path());
  // The pages form-encode their arguments, so "+" stands for a blank.
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  // Pairs keep their order and duplicates, so "a=1+2&a=3" gives "1 2" and "3", and param("a")
  // answers "1 2".
  for (const auto& param : url.params(form)) out.query.emplace_back(param.key, param.value);
  return out;
}

void kimur_cmd(shell::App& app, const Routes& routes, std::string_view label, std::string_view url_text) {
  const auto url = parse_command_url(url_text);
  if (!url) return;
  for (const auto& route : kRouteTable) {
    if (route.label != label || route.host != url->host) continue;
    const CommandHandler& handler = routes.*route.handler;
    // A matching pair whose handler is unset is dropped without the refusal record.
    if (handler) handler(app, *url);
    return;
  }
  error_log::report("zelt", "команда " + url->host + " из окна " + std::string(label) + " отклонена");
}

}  // namespace zelt::app
