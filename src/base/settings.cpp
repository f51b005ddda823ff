// The values of the built-in settings. CMake compiles this file once per
// variant (the product, the demo) with that variant's generated values.
#include "base/settings.hpp"

#include "settings_values.inc"

#include <array>

namespace zelt::settings {
namespace {

constexpr std::array kDomains = ZELT_SETTING_ORGANISATION_DOMAINS;
constexpr std::array kExchange = ZELT_SETTING_EXCHANGE_ENDPOINTS;

}  // namespace

// Constant-initialised, so that code running before main may read them.
constinit const std::string_view kServiceOrigin = ZELT_SETTING_SERVICE_ORIGIN;
constinit const std::string_view kSignOnHost = ZELT_SETTING_SIGN_ON_HOST;
constinit const std::span<const std::string_view> kOrganisationDomains = kDomains;
constinit const std::string_view kResolveOverrides = ZELT_SETTING_RESOLVE_OVERRIDES;
constinit const std::span<const std::string_view> kExchangeEndpoints = kExchange;
constinit const std::string_view kExtraTrustAnchorsPem = ZELT_SETTING_EXTRA_TRUST_ANCHORS_PEM;

}  // namespace zelt::settings
