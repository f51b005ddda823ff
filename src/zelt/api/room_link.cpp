/*
 * Turns a pasted meeting link into an origin, a room id and a password, and builds the link that
 * hands a room out again. Parsing repairs the text, gives it to parse_absolute, takes the password
 * from the query, and then branches on the scheme: "zelt" names the room in a parameter, http and
 * https in the path or, failing that, in the fragment. The scrambled password is a length digit
 * and the password XORed with a fixed key, the whole in Base64. share_form writes that form and
 * decode_psw reads it, so the two must change together.
 */
#include "zelt/api/room_link.hpp"

#include "base/settings.hpp"
#include "base/text.hpp"
#include "zelt/api/api.hpp"
#include "zelt/api/web_url.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zelt::api {
namespace {

// The share-link key: fixed, and the same wherever links are built and read.
constexpr std::array<uint8_t, 18> kShareKey = {0x4b, 0x1d, 0x72, 0xa5, 0x3c, 0x90, 0x0e, 0x67, 0xd8,
                                               0x21, 0xb4, 0x59, 0xe3, 0x06, 0x8f, 0x7a, 0x15, 0xc2};
// A shorter password is repeated up to this length, so lengths 1 to 18 give encoded text of one
// size: 19 bytes with the length digit, 26 Base64 characters.
constexpr size_t kShareMin = kShareKey.size();
constexpr size_t kShareMax = 35;  // the largest length one base-36 digit holds

// Beyond the 18 key bytes the key goes on as "-", which covers positions 18 to 34 of a longer
// password. Writer and reader both take their key from here.
uint8_t key_byte(size_t i) { return i < kShareKey.size() ? kShareKey[i] : uint8_t{'-'}; }

// Capital letters are read as well, though share_form writes small ones. "z" gives 35, the value
// of kShareMax.
std::optional<int> base36_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return std::nullopt;
}

bool printable(uint8_t c) { return c >= 33 && c <= 126; }

// Whether the scrambled form brings this password back: one to 35 bytes,
// every one printable ASCII without space.
bool scramblable(std::string_view password) {
  // share_form relies on both bounds: it takes an index modulo the length, which must not be zero,
  // and a length above 35 would run past "z" in the length digit.
  if (password.empty() || password.size() > kShareMax) return false;
  for (const char c : password) {
    if (!printable(static_cast<uint8_t>(c))) return false;
  }
  return true;
}

// Expects a password that scramblable accepts. "abc" becomes the digit "3" and 18 bytes of
// "abcabc…" under the key; the reader takes three bytes after the digit and ignores the repeats.
std::string share_form(std::string_view password) {
  const size_t length = password.size();
  const size_t n = std::max(kShareMin, length);
  std::string bytes;
  bytes.reserve(1 + n);
  // Length 9 is written "9", 10 is "a" and 35 is "z".
  bytes.push_back(static_cast<char>(length < 10 ? '0' + length : 'a' + (length - 10)));
  for (size_t i = 0; i < n; ++i) {
    bytes.push_back(static_cast<char>(key_byte(i) ^ static_cast<uint8_t>(password[i % length])));
  }
  std::string encoded = base64_lite::encode(bytes);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded;
}

// The first pair whose name is one of the names decides; an empty value
// counts as no parameter.
std::optional<std::string> parameter(const QueryPairs& pairs, std::initializer_list<std::string_view> names) {
  // The order in the link decides, not the order of the names: with "id" and "room" wanted,
  // "room=a&id=b" gives "a". In "id=&room=b" the empty "id" ends the search with nothing.
  for (const auto& [name, value] : pairs) {
    for (const auto wanted : names) {
      if (name == wanted) {
        if (value.empty()) return std::nullopt;
        return value;
      }
    }
  }
  return std::nullopt;
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The pieces are views into the given
// text, which must outlive them.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t slash = std::min(text.find('/'), text.size());
    if (slash > 0) out.push_back(text.substr(0, slash));
    text.remove_prefix(std::min(slash + 1, text.size()));
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not replaced again:
  // "&amp;amp;" ends as "&amp;". The searched text must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

result<RoomLink> RoomLink::parse(std::string_view input) {
  // A link copied out of HTML may still hold "&amp;". Left alone, "id=1&amp;psw=x" would split
  // into "id" and a parameter named "amp;psw".
  const std::string text = replace_all(std::string(text::trim(input)), "&amp;", "&");
  auto parsed = parse_absolute(text);
  if (!parsed) return fail("ссылка: " + parsed.error());
  const auto& url = parsed.value();
  const QueryPairs pairs = url.has_query() ? form_pairs(url.encoded_query()) : QueryPairs{};

  RoomLink link;
  // An empty "password" counts as absent here, so a "psw" beside it is still used.
  if (auto password = parameter(pairs, {"password"})) {
    link.password = std::move(password);
  } else if (auto psw = parameter(pairs, {"psw"})) {
    link.psw = decode_psw(*psw);
    link.password = link.psw;
  }

  const std::string scheme = lower_scheme(url);
  if (scheme == "zelt") {
    const auto id = parameter(pairs, {"id", "roomId", "room"});
    if (!id) return fail("в ссылке zelt:// нет id встречи");
    if (const size_t at = id->find('@'); at != std::string::npos) {
      link.room = id->substr(0, at);
      link.origin = "https://" + id->substr(at + 1);
    } else {
      link.room = *id;
      link.origin = std::string(settings::kServiceOrigin);
    }
    // An id such as "@host" is not empty itself but leaves no room before the "@".
    if (link.room.empty()) return fail("в ссылке zelt:// пустой id встречи");
    return link;
  }
  if (scheme != "http" && scheme != "https") return fail("это не ссылка на встречу Zelt (" + scheme + "://)");
  if (!url.has_authority() || url.encoded_host().empty()) return fail("ссылка: нет адреса сервера");

  link.origin = origin_of(url);
  // The last non-empty segment is the room, so "/a/b/" gives "b". It is kept percent-encoded, as
  // it stood in the link.
  if (const auto segments = pieces(url.encoded_path()); !segments.empty()) {
    link.room = std::string(segments.back());
    return link;
  }

  // The room in the fragment: a path of its own with a query of its own.
  if (!url.has_fragment()) return fail("в ссылке нет комнаты");
  // For "#/room/abc?password=x" the path part is "/room/abc" and the room "abc". Without a "?" the
  // whole fragment is the path part.
  const std::string_view fragment = url.encoded_fragment();
  const size_t question = fragment.find('?');
  const std::string_view fragment_path = fragment.substr(0, question);
  const std::string_view fragment_query =
      question == std::string_view::npos ? std::string_view() : fragment.substr(question + 1);
  const auto candidates = pieces(fragment_path);
  // A password from the link's main query wins; the fragment's query is read only when there was
  // none.
  if (!link.password) {
    // Here the first pair of the exact name decides, even with an empty value.
    if (auto inner = parse_absolute("x:?" + std::string(fragment_query))) {
      // The "x:?" in front makes the bare query an absolute address, so it gets the same repairs
      // as a whole link. If it still does not parse, the room is returned without a password.
      const auto inner_pairs = inner.value().has_query() ? form_pairs(inner.value().encoded_query()) : QueryPairs{};
      const auto first = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : inner_pairs) {
          if (n == name) return v;
        }
        return std::nullopt;
      };
      if (auto password = first("password")) {
        link.password = std::move(password);
      } else if (auto psw = first("psw")) {
        link.psw = decode_psw(*psw);
        link.password = link.psw;
      }
    }
  }
  if (candidates.empty()) return fail("в ссылке нет комнаты");
  link.room = std::string(candidates.back());
  return link;
}

std::string share_url(std::string_view origin, std::string_view room, const std::optional<std::string>& password) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  std::string out = std::string(origin) + "/" + std::string(room);
  // An absent password and an empty one give the same plain link.
  if (!password || password->empty()) return out;
  // The value is form-encoded, so that the Base64 "+" and "/" and any
  // character of a password given as it is survive the reader's decoding.
  // Only passwords that the scrambled form brings back are scrambled; the
  // others travel as they are.
  const std::string value = scramblable(*password) ? share_form(*password) : *password;
  return out + "?psw=" + form_encode(value);
}

std::string decode_psw(std::string_view value) {
  std::string text(value);
  // Form decoding has turned an unescaped Base64 "+" into a space; this turns it back. The
  // fallbacks below return the value as given, with its spaces.
  for (auto& c : text) {
    if (c == ' ') c = '+';
  }
  const auto bytes = base64_lite::decode_url(text);
  if (!bytes || bytes->empty()) return std::string(value);
  const auto digit = base36_digit(static_cast<uint8_t>((*bytes)[0]));
  if (!digit) return std::string(value);
  const auto length = static_cast<size_t>(*digit);
  // The digit must promise no more bytes than follow it; surplus bytes are the writer's repeats.
  // The subtraction cannot wrap, since empty bytes returned earlier.
  if (bytes->size() - 1 < length || length == 0) return std::string(value);
  std::string password;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<uint8_t>(static_cast<uint8_t>((*bytes)[1 + i]) ^ key_byte(i));
    // One unprintable byte shows that the value was not scrambled with this key, so it is taken as
    // a password given as it is.
    if (!printable(c)) return std::string(value);
    password += static_cast<char>(c);
  }
  return password;
}

}  // namespace zelt::api
