// The values of the built-in settings. CMake compiles this file once per
// variant (the product, the demo) with that variant's generated values.
#include "base/settings.hpp"

#include "settings_values.inc"

#include <array>

#ifdef ZELT_SETTING_PORT_VARIABLE
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#endif

namespace zelt::settings {
namespace {

constexpr std::array kDomains = ZELT_SETTING_ORGANISATION_DOMAINS;
constexpr std::array kExchange = ZELT_SETTING_EXCHANGE_ENDPOINTS;

#ifdef ZELT_SETTING_PORT_VARIABLE
// The demo client: its doubles listen on the built-in port unless its start
// names another one (scripts/demo.sh does, so that several demos and their
// tests can run side by side). Only the port of an https URL changes.
std::string with_start_port(std::string_view url) {
  const char* port = std::getenv(ZELT_SETTING_PORT_VARIABLE);
  const std::string_view digits = port ? port : "";
  const bool valid = !digits.empty() && digits.size() <= 5 && digits.front() != '0' &&
                     digits.find_first_not_of("0123456789") == std::string_view::npos &&
                     std::stoul(std::string(digits)) <= 65535;
  const size_t host = url.find("://");
  if (!valid || host == std::string_view::npos) return std::string(url);
  const size_t path = std::min(url.find('/', host + 3), url.size());
  const std::string_view authority = url.substr(host + 3, path - host - 3);
  const size_t colon = authority.rfind(':');
  return std::string(url.substr(0, host + 3)) + std::string(authority.substr(0, colon)) + ":" +
         std::string(digits) + std::string(url.substr(path));
}

const std::string kOriginAtStart = with_start_port(ZELT_SETTING_SERVICE_ORIGIN);
const std::vector<std::string> kExchangeAtStart = [] {
  std::vector<std::string> out;
  for (std::string_view endpoint : kExchange) out.push_back(with_start_port(endpoint));
  return out;
}();
const std::vector<std::string_view> kExchangeViews(kExchangeAtStart.begin(), kExchangeAtStart.end());
#endif

}  // namespace

#ifdef ZELT_SETTING_PORT_VARIABLE
// Made at start-up from the environment, so code running before main must
// not read these two in the demo client.
const std::string_view kServiceOrigin = kOriginAtStart;
const std::span<const std::string_view> kExchangeEndpoints = kExchangeViews;
#else
// Constant-initialised, so that code running before main may read them.
constinit const std::string_view kServiceOrigin = ZELT_SETTING_SERVICE_ORIGIN;
constinit const std::span<const std::string_view> kExchangeEndpoints = kExchange;
#endif
constinit const std::string_view kSignOnHost = ZELT_SETTING_SIGN_ON_HOST;
constinit const std::span<const std::string_view> kOrganisationDomains = kDomains;
constinit const std::string_view kResolveOverrides = ZELT_SETTING_RESOLVE_OVERRIDES;
constinit const std::string_view kExtraTrustAnchorsPem = ZELT_SETTING_EXTRA_TRUST_ANCHORS_PEM;

}  // namespace zelt::settings
