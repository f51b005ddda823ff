// Built-in settings of this build. There is no configuration file: these are
// fixed when the program is built.
#pragma once

#include <array>
#include <string_view>

namespace zelt::settings {

// The conferencing service's origin, without a trailing "/".
inline constexpr std::string_view kServiceOrigin = "https://zelt.kimur.ru";

// The single-sign-on host.
inline constexpr std::string_view kSignOnHost = "navri.kimur.ru";

// The organisation's domains (server-trust exception, link recognition).
inline constexpr std::array<std::string_view, 1> kOrganisationDomains = {"kimur.ru"};

// The host-address override table text: "host=ip" entries separated by ",".
inline constexpr std::string_view kResolveOverrides = "zelt-stand.kimur.ru=127.0.0.1";

}  // namespace zelt::settings
