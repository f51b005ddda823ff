// External links: an address in one of the client's pages that leads outside
// the application (a web page, a telephone number, an e-mail address) is not
// followed inside the web view but handed to the user's default application.
#pragma once

#include "base/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace external {

// A parsed address: its scheme in lower case and its full text.
struct Link {
  std::string scheme;
  std::string text;
};

// Nothing for a text that is no absolute URL.
std::optional<Link> parse(std::string_view text);

// True for the schemes "tel", "http", "https" and "mailto".
bool is_external(const Link& link);

// Starts the program that opens an address, without waiting for it; the
// error text says why it could not start.
using Launcher = std::function<zelt::result<void>(const std::string& address)>;

// The system's opener: "xdg-open" with the address as its only argument.
zelt::result<void> launch_default(const std::string& address);

// Opens an external link through the launcher; any other scheme, and a
// launcher that fails, cost an error-log record and a false answer.
bool open(const Link& link, const Launcher& launcher = launch_default);

}  // namespace external

// The navigation test of the windows that run the embedded pages: the link is
// opened outside (and the web view's navigation refused) exactly when it is external.
bool is_outside_link(const external::Link& link);
