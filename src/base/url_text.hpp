// Address text as web pages write it, made acceptable to the strict URI
// parser: what a browser's URL parser tolerates (surrounding blanks, tabs
// and line breaks inside, non-ASCII characters and a few others left
// unescaped) is trimmed, dropped or percent-encoded the way the browser does.
#pragma once

#include <string>
#include <string_view>

namespace zelt::url_text {

std::string lenient(std::string_view text);

// Appends the byte as a percent escape with upper-case digits ("%2F").
void append_percent(std::string& out, unsigned char c);

}  // namespace zelt::url_text
