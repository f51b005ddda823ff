// The meeting link of a calendar item, found in its location or its body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kimur::calendar {

// The first "zelt://join?…" link of the text; else the first http or https
// link on the domain or a host below it ("https://x.<domain>/…"). Letters
// are compared without case, the link ends before white space, a quote, an
// apostrophe, "<" or ">", and ".", ",", ";", ":", ")", "]" and "»" are cut
// from both of its ends. None when the text holds neither.
std::optional<std::string> find_link(std::string_view text, std::string_view domain);

}  // namespace kimur::calendar
