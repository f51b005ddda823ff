// The navigation-error page: when a web view fails to load a page, the
// failure is recorded in the error log and the web view shows a small local
// page that says what went wrong, with a hint for common network and
// certificate failures and a retry button for web addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nav_errors {

// The stages of a failure.
inline constexpr std::string_view kBeforeResponse = "до ответа сервера";
inline constexpr std::string_view kAfterResponse = "после ответа сервера";

// The error domains of a failure, in the terms the hints are written in; the
// shell maps its web view's errors onto them.
inline constexpr std::string_view kUrlDomain = "NSURLErrorDomain";
inline constexpr std::string_view kWebKitDomain = "WebKitErrorDomain";

// A failed load.
struct Failure {
  std::string domain;
  int64_t code = 0;
  std::string message;                 // the error's description
  std::optional<std::string> address;  // the failing address, when the error names one
};

// "&" to "&amp;" first, then "<", ">" and the double quote; the apostrophe stays.
std::string escape_html(std::string_view text);

// The address up to its first "?" or "#".
std::string short_address(std::string_view address);

// The hint for a code of the URL domain; empty for any other failure.
std::string hint(std::string_view domain, int64_t code);

// Whether the failure is one to ignore: a load interrupted by the navigation
// policy, or a cancelled load.
bool ignored(std::string_view domain, int64_t code);

// The retry button for a web address ("http://" or "https://"), already
// escaped; empty for any other address.
std::string retry_button(std::string_view address);

// The whole page.
std::string error_page(const Failure& failure);

// Records the failure and answers the page to show, or nothing when the
// failure is ignored. Main thread.
std::optional<std::string> handle_failure(const Failure& failure, std::string_view stage);

}  // namespace nav_errors
