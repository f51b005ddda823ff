/*
 * Builds a host-to-address table from text once per process and answers lookups from it. The text
 * comes from the environment when it is given there, otherwise from the built-in settings; both go
 * through the same parser.
 */
#include "resolve/resolve.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"
#include "dev_env/dev_env.hpp"
#include "error_log/error_log.hpp"

#include <algorithm>

namespace resolve {

Table parse(std::string_view text) {
  Table table;
  size_t pos = 0;
  // The bound includes text.size() because substr accepts that position: empty text or a trailing
  // comma gives one empty piece, which is skipped. After the last piece pos is size + 1, which
  // ends the loop.
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = zelt::text::trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (piece.empty()) continue;

    const size_t eq = piece.find('=');
    std::string host;
    boost::system::error_code ec;
    boost::asio::ip::address address;
    if (eq != std::string_view::npos) {
      host = std::string(zelt::text::trim(piece.substr(0, eq)));
      // Lowers ASCII letters only. The lookup compares exactly, so it expects its host in lower
      // case.
      std::transform(host.begin(), host.end(), host.begin(),
                     [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
      address = boost::asio::ip::make_address(std::string(zelt::text::trim(piece.substr(eq + 1))), ec);
    }
    // The missing "=" needs its own test, since ec still reads as success when no address was
    // parsed.
    if (eq == std::string_view::npos || host.empty() || ec) {
      error_log::report("shell", "KIMUR_RESOLVE: пропускаем «" + std::string(piece) + "» (нужно host=ip)");
      continue;
    }
    table[host] = address;
  }
  return table;
}

const Table& overrides() {
  static const Table table = [] {
    const auto from_env = dev_env::var("KIMUR_RESOLVE");
    return parse(from_env ? *from_env : std::string(zelt::settings::kResolveOverrides));
  }();
  return table;
}

std::optional<boost::asio::ip::tcp::endpoint> lookup(std::string_view host) {
  const auto& table = overrides();
  const auto it = table.find(std::string(host));
  if (it == table.end()) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(it->second, 443);
}

}  // namespace resolve
