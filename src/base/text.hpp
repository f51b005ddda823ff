// Small text helpers shared by the modules: UTF-8 repair, Unicode white space.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::text {

// The bytes as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

// Unicode White_Space trimmed from both ends, from the start, from the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// The first n characters (not bytes) of UTF-8 text; all of it when shorter.
std::string first_chars(std::string_view text, size_t n);

// The bytes in lower-case hexadecimal, two digits a byte.
std::string hex(std::span<const uint8_t> bytes);

// The lines of a text split at line feeds, a carriage return before a line
// feed dropped (as in SDP); a final line feed opens no empty last line.
std::vector<std::string_view> lines(std::string_view text);

}  // namespace zelt::text
