// Web-view cookies: a reader that collects every cookie of a window's web-view
// data store and hands those of one host to a waiting task (the standalone
// login's single-sign-on cookies).
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cookies {

using Cookie = zelt::shell::Cookie;  // domain, name, value
using Pair = std::pair<std::string, std::string>;  // name, value

// The cookie's domain, without its leading dots, equals the host or is a
// dot-bounded suffix of it; byte for byte.
bool domain_matches(std::string_view domain, std::string_view host);

// The cookies of the host, in list order, as name/value pairs.
std::vector<Pair> for_host(const std::vector<Cookie>& all, std::string_view host);

// The longest a read may take; then the answer is an empty list.
inline constexpr std::chrono::seconds kReadLimit{10};

// Reads every cookie of the web view of the window with the label; done runs
// exactly once on the main thread: with the cookies, or with an empty list
// when the window is missing, the store gives nothing, the read is dropped,
// or it takes longer than the limit. Main thread.
void read_all(zelt::shell::App& app, const std::string& label, std::function<void(std::vector<Cookie>)> done,
              std::chrono::milliseconds limit = kReadLimit);

}  // namespace cookies
