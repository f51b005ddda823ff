// The single-sign-on cookies that the portal hands over in embedded mode, so
// that the client can sign on silently with the portal's own Navri session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

namespace zelt {

using SignOnCookies = std::vector<std::pair<std::string, std::string>>;

// The portal's answer to "navri_cookies": [[name, value], …] in order. A
// failed request is printed ("[zelt] куки «Zevire»: {}") and, like any other
// answer, gives the empty list.
boost::asio::awaitable<SignOnCookies> kimur_navri_cookies();

}  // namespace zelt
