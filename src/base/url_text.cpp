/*
 * Cleans address text in one pass: blanks and controls at the ends go, tabs and line breaks inside
 * are dropped, and each other byte is copied or percent-encoded.
 */
#include "base/url_text.hpp"

namespace zelt::url_text {

std::string lenient(std::string_view text) {
  // Leading and trailing C0 controls and blanks are not part of an address.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // The percent sign counts as plain, so escapes already present are not encoded twice: "a
    // b%20c" becomes "a%20b%20c".
    const bool plain = c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                       c != '`' && c != '{' && c != '|' && c != '}';
    if (plain) {
      out += ch;
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

void append_percent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace zelt::url_text
