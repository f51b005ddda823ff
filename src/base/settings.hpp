// Built-in settings of this build. There is no configuration file: these are
// fixed when the program is built (cmake/Settings.cmake). They live in one
// small translation unit of their own, so that the demo client is the same
// program relinked with the demo's values.
#pragma once

#include <span>
#include <string_view>

namespace zelt::settings {

// The conferencing service's origin, without a trailing "/".
extern const std::string_view kServiceOrigin;

// The single-sign-on host.
extern const std::string_view kSignOnHost;

// The organisation's domains (server-trust exception, link recognition).
extern const std::span<const std::string_view> kOrganisationDomains;

// The host-address override table text: "host=ip" entries separated by ",".
extern const std::string_view kResolveOverrides;

// The Exchange Web Services endpoints of the standalone calendar, in order of
// trial: https URLs with the path "/EWS/Exchange.asmx".
extern const std::span<const std::string_view> kExchangeEndpoints;

// Certificate authorities (PEM) trusted besides the system's trust store.
// Empty in the product; only the demo build, whose servers are the
// project's own doubles on loopback, carries the doubles' authority here.
extern const std::string_view kExtraTrustAnchorsPem;

}  // namespace zelt::settings
