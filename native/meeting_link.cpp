/*
 * Searches the text in two passes: first for the application's own scheme and, when that finds
 * nothing, for a web address, so the former wins even if it stands later in the text. Each pass
 * matches a prefix at a position, extends it with run_end to the first stopping character and
 * hands the slice to trimmed, which returns a copy of its own. The work is on bytes of UTF-8, only
 * ASCII letters are folded, and nothing is kept between calls.
 */
#include "meeting_link.hpp"

#include <array>
#include <cstdint>

namespace kimur::calendar {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_here(std::string_view text, size_t at, std::string_view word) {
  return at + word.size() <= text.size() && same_letters(text.substr(at, word.size()), word);
}

// The length of the UTF-8 white-space character at the position (Unicode's
// White_Space set), or 0.
size_t white_space_at(std::string_view text, size_t at) {
  // Past the end this reads as 0, which matches no case below, so a sequence cut off by the end of
  // the text is not white space.
  const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<uint8_t>(text[at + i]) : 0; };
  const uint8_t b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  if (b0 == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 ||
                                        byte(2) == 0xA9 || byte(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  return 0;
}

bool stops_link(std::string_view text, size_t at) {
  const char c = text[at];
  return c == '"' || c == '\'' || c == '<' || c == '>' || white_space_at(text, at) > 0;
}

// The end of the link's run of characters that starts at the position.
size_t run_end(std::string_view text, size_t at) {
  while (at < text.size() && !stops_link(text, at)) ++at;
  return at;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Whether the host is the domain, or labels of letters, digits and hyphens,
// each followed by a dot, and then the domain.
bool on_domain(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.size() < domain.size()) return false;
  if (!same_letters(host.substr(host.size() - domain.size()), domain)) return false;
  const std::string_view labels = host.substr(0, host.size() - domain.size());
  if (labels.empty()) return true;
  // The dot keeps a longer name from passing as a subdomain: for the domain example.org,
  // badexample.org leaves "bad" and fails, while a.b.example.org leaves "a.b." and goes on to the
  // label check.
  if (labels.back() != '.') return false;
  size_t label = 0;
  for (const char c : labels) {
    if (c != '.') {
      ++label;
    } else if (label == 0) {
      // A dot with no label before it, as in ".example.org" or "a..example.org", rules the host
      // out.
      return false;
    } else {
      label = 0;
    }
  }
  return true;
}

std::string trimmed(std::string_view link) {
  static constexpr std::string_view kGuillemet = "\xC2\xBB";
  static constexpr std::string_view kSingle = ".,;:)]";
  // Each round cuts at most one mark from each end, and the loop runs until a round cuts nothing,
  // so a tail such as ").»" goes mark by mark. The guillemet takes two bytes in UTF-8 and is
  // compared whole.
  for (bool cut = true; cut && !link.empty();) {
    cut = false;
    if (kSingle.find(link.front()) != std::string_view::npos) {
      link.remove_prefix(1);
      cut = true;
    } else if (link.starts_with(kGuillemet)) {
      link.remove_prefix(kGuillemet.size());
      cut = true;
    }
    if (link.empty()) break;
    if (kSingle.find(link.back()) != std::string_view::npos) {
      link.remove_suffix(1);
      cut = true;
    } else if (link.ends_with(kGuillemet)) {
      link.remove_suffix(kGuillemet.size());
      cut = true;
    }
  }
  return std::string(link);
}

std::optional<std::string> join_link(std::string_view text) {
  static constexpr std::string_view kJoin = "zelt://join?";
  // The strict bound leaves room for at least one character after the prefix.
  for (size_t at = 0; at + kJoin.size() < text.size(); ++at) {
    if (!starts_here(text, at, kJoin)) continue;
    const size_t end = run_end(text, at + kJoin.size());
    if (end > at + kJoin.size()) return trimmed(text.substr(at, end - at));
  }
  return std::nullopt;
}

// An empty domain finds nothing here, because on_domain refuses it.
std::optional<std::string> web_link(std::string_view text, std::string_view domain) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (!starts_here(text, at, "http")) continue;
    size_t host = at + 4;
    if (host < text.size() && lower(text[host]) == 's') ++host;
    if (!starts_here(text, host, "://")) continue;
    host += 3;
    size_t slash = host;
    while (slash < text.size() && host_char(text[slash])) ++slash;
    // The host must run straight into a slash. A port or a user name brings in ":" or "@", which
    // host_char refuses, so such an address is passed over.
    if (slash >= text.size() || text[slash] != '/') continue;
    if (!on_domain(text.substr(host, slash - host), domain)) continue;
    const size_t end = run_end(text, slash + 1);
    if (end > slash + 1) return trimmed(text.substr(at, end - at));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_link(std::string_view text, std::string_view domain) {
  if (auto link = join_link(text)) return link;
  return web_link(text, domain);
}

}  // namespace kimur::calendar
