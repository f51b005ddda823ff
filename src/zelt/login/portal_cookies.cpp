/*
 * Asks the portal for its sign-on cookies over the portal link and turns the JSON answer into name
 * and value pairs, all or nothing.
 */
#include "zelt/login/portal_cookies.hpp"

#include "error_log/error_log.hpp"
#include "zelt/kimur/link.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace zelt {

boost::asio::awaitable<SignOnCookies> kimur_navri_cookies() {
  const auto answer = co_await kimur::request("navri_cookies", nlohmann::json::object());
  if (!answer) {
    std::fprintf(stderr, "[zelt] куки «Zevire»: %s\n", error_log::printable(answer.error()).c_str());
    co_return SignOnCookies{};
  }
  const auto& value = answer.value();
  if (!value.is_array()) co_return SignOnCookies{};
  SignOnCookies cookies;
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      // One malformed entry also discards the pairs collected so far: the caller gets the portal's
      // whole list or an empty one.
      co_return SignOnCookies{};
    }
    cookies.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  co_return cookies;
}

}  // namespace zelt
