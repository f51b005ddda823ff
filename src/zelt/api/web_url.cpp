/*
 * Reads addresses as leniently as a browser would and gives the rest of the program normal forms
 * to compare and send. parse_absolute is the way in: it repairs the text, then lets Boost.URL
 * apply the strict grammar. The functions for origin, port and redirect address work on its
 * result, so spelling differences in scheme, host case or default port disappear there. The form
 * functions are a separate pair of directions, where names and values are split while still
 * encoded and decoded afterwards.
 */
#include "zelt/api/web_url.hpp"

#include "base/text.hpp"
#include "base/url_text.hpp"

#include <boost/url/parse.hpp>
#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>

namespace zelt::api {
namespace urls = boost::urls;

namespace {

// The cast matters: isxdigit is undefined for a negative char, which a UTF-8 byte can be.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that is_hex accepted; anything else falls through to the last line and gives
// a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-encodes what the URI grammar refuses but browsers take as part of
// a path, query or fragment.
void append_lenient(std::string& out, std::string_view part, bool in_fragment) {
  for (size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    if (c == '%') {
      // A complete escape keeps its "%", and its two digits follow as ordinary characters, so
      // "%20" is not escaped twice. A stray one is repaired: "100%" becomes "100%25".
      if (i + 2 < part.size() && is_hex(part[i + 1]) && is_hex(part[i + 2])) {
        out += '%';
      } else {
        out += "%25";
      }
      continue;
    }
    // Bytes from 0x7F up are escaped singly, so "ä" becomes "%C3%A4". A "#" is refused inside a
    // fragment only, where the separating one has already been cut off.
    const bool refused = c <= 0x20 || c >= 0x7F || std::string_view("\"<>`{}|\\^[]").find(c) != std::string_view::npos ||
                         (in_fragment && c == '#');
    if (refused) {
      url_text::append_percent(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A host name with non-ASCII letters in its ASCII form; ASCII names lowered.
std::optional<std::string> ascii_host(std::string_view host) {
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lower(host);
  UErrorCode status = U_ZERO_ERROR;
  // Non-transitional processing keeps letters such as "ß" distinct, where the transitional kind
  // would turn it into "ss".
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Should the ASCII form not fit, ICU reports an overflow in status and the host is refused, not
  // cut short.
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the results are checked, so both ways out release it.
  uidna_close(idna);
  // ICU reports faults of the name itself in info.errors while status can still be a success, so
  // both are checked.
  if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// The text with its host in ASCII and the refused characters escaped, or
// why that cannot be done.
bool lenient(std::string_view text, std::string& out, std::string& error) {
  const size_t colon = text.find(':');
  const size_t stop = text.find_first_of("/?#");
  // The colon must come before any "/", "?" or "#". "host/a:1" therefore has no scheme, while
  // "localhost:80/x" is read with "localhost" as its scheme.
  if (colon == std::string_view::npos || (stop != std::string_view::npos && stop < colon)) {
    error = "нет схемы";
    return false;
  }
  out.assign(text.substr(0, colon + 1));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    out += "//";
    rest.remove_prefix(2);
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last "@" separates the user part, so the host is what follows it.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      append_lenient(out, authority.substr(0, at), false);
      out += '@';
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 address has colons of its own, so its port is sought behind the "]":
    // "[::1]:443" gives "[::1]" and ":443". Elsewhere the last colon begins the port. The port
    // keeps its colon and is appended unchanged.
    if (!authority.empty() && authority.front() != '[') {
      if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c);
      }
    } else if (const size_t close = authority.find(']'); close != std::string_view::npos) {
      host = authority.substr(0, close + 1);
      port = authority.substr(close + 1);
    }
    const auto ascii = ascii_host(host);
    if (!ascii) {
      error = "недопустимое имя хоста";
      return false;
    }
    out += *ascii;
    out += port;
  }
  const size_t hash = rest.find('#');
  // Path and query go through together, as the same characters are refused in both.
  append_lenient(out, rest.substr(0, hash), false);
  if (hash != std::string_view::npos) {
    out += '#';
    append_lenient(out, rest.substr(hash + 1), true);
  }
  return true;
}

}  // namespace

result<urls::url> parse_absolute(std::string_view text) {
  std::string fixed, error;
  if (!lenient(text, fixed, error)) return fail(error);
  auto parsed = urls::parse_uri(fixed);
  if (!parsed) return fail(parsed.error().message());
  // The parse result is a view into the local text; the copy owns its characters and can be
  // returned.
  return urls::url(*parsed);
}

std::string lower_scheme(const urls::url_view_base& url) { return ascii_lower(url.scheme()); }

uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  // Zero stands for a scheme without a known default.
  return 0;
}

uint16_t effective_port(const urls::url_view_base& url) {
  // An address ending its host with a bare ":" counts as having no port.
  if (url.has_port() && !url.port().empty()) return url.port_number();
  return default_port(lower_scheme(url));
}

std::string origin_of(const urls::url_view_base& url) {
  const auto scheme = lower_scheme(url);
  std::string out = scheme + "://" + ascii_lower(url.encoded_host());
  if (url.has_port() && !url.port().empty() && url.port_number() != default_port(scheme)) {
    out += ':' + std::to_string(url.port_number());
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // A literal "+" is escaped here, since form_decode would read it back as a space.
      url_text::append_percent(out, c);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // A "%" without two hex digits behind it is not an error and stays as it is.
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // UTF-8 is repaired once the bytes are complete, because one letter may be spread over several
  // escapes, as in "%C3%A4".
  return text::lossy_utf8(bytes);
}

QueryPairs form_pairs(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    const size_t amp = std::min(query.find('&'), query.size());
    const std::string_view piece = query.substr(0, amp);
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (piece.empty()) continue;
    // The first "=" divides, so "psw=ab==" keeps "ab==" as its value. Splitting precedes decoding,
    // which keeps an escaped "&" or "=" inside its value.
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string append_pairs(std::string_view query, const QueryPairs& pairs) {
  std::string out(query);
  for (const auto& [name, value] : pairs) {
    // The existing query is taken as already encoded: "x=1" with the pair "a", "b c" gives
    // "x=1&a=b+c".
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

bool is_redirect_target(std::string_view address, std::string_view redirect_uri) {
  auto target = parse_absolute(address);
  auto expected = parse_absolute(redirect_uri);
  // An address that does not parse matches nothing, even an identical text.
  if (!target || !expected) return false;
  const auto& t = target.value();
  const auto& e = expected.value();
  if (lower_scheme(t) != "https" || lower_scheme(e) != "https") return false;
  if (ascii_lower(t.encoded_host()) != ascii_lower(e.encoded_host())) return false;
  if (effective_port(t) != effective_port(e)) return false;
  const auto path = [](const urls::url& u) {
    return u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  };
  // The query and fragment play no part, so the target may carry the sign-on's answer. Paths are
  // compared exactly, case included, with an empty one equal to "/".
  return path(t) == path(e);
}

}  // namespace zelt::api
