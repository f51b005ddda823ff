/*
 * Keeps one login, a bearer token plus cookies, and puts it on outgoing requests. Callers pass a
 * request through authorized() before sending it and hand the response to take_cookies(), so that
 * the next request carries the updated cookies. set_session() and session() move the whole login
 * in and out of the handle, while session_json() and read_session() turn it into text and back.
 * The Base64 helpers at the end stand apart from this state; token_expires_at() uses the lenient
 * one to look inside the token.
 */
#include "zelt/api/api.hpp"

#include "base/json_input.hpp"
#include "keychain_tls/tls_config.hpp"
#include "resolve/resolve.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace zelt::api {
namespace {

using nlohmann::json;

// The service's HTTP client: the shared TLS configuration with client
// certificates and the host-address overrides.
http::Client service_client() {
  auto config = hls::tls_config(true);
  if (!config) return http::Client();
  http::ClientBuilder builder;
  // Overrides and TLS must both be on the builder before build(), which makes the client from what
  // it holds by then.
  resolve::apply(builder);
  builder.tls(config.value());
  auto client = builder.build();
  if (!client) return http::Client();
  return std::move(client).value();
}

// Paths that start with "/" can be appended to the result without doubling the slash. An origin of
// slashes only becomes empty.
std::string trim_origin(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

// Control characters such as CR and LF fail, and so does each byte from 0x7F up; empty text
// passes.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// ASCII white space as cookie text knows it.
std::string_view trim_ws(std::string_view text) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts both alphabets and gives -1 for the rest, "=" included. Callers deal with padding
// themselves, and decode() turns away "-" and "_" before asking.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Thrown inside the session reader only, to stop the parser at a member that
// occurs twice.
struct DuplicateMember {
  std::string name;
};

}  // namespace

ZeltApi::ZeltApi(std::string_view origin) : ZeltApi(origin, service_client()) {}

ZeltApi::ZeltApi(std::string_view origin, http::Client client)
    : m_base(trim_origin(origin)), m_client(std::move(client)) {}

// Works on its own copy of the request. A token that is set but empty still adds the Authorization
// header; only an absent one leaves it out.
http::Request ZeltApi::authorized(http::Request request) const {
  request.header("X-Client-AuthType", "navri");
  request.header("X-Zelt-AuthType", "navri");
  if (auto cookies = cookie_header()) request.header("Cookie", std::move(*cookies));
  if (m_token) request.header("Authorization", "Bearer " + *m_token);
  return request;
}

// Pairs go out in stored order and unescaped: ("a","1") and ("b","2") give "a=1; b=2".
std::optional<std::string> ZeltApi::cookie_header() const {
  if (m_cookies.empty()) return std::nullopt;
  std::string header;
  for (const auto& [name, value] : m_cookies) {
    if (!header.empty()) header += "; ";
    header += name;
    header += '=';
    header += value;
  }
  return header;
}

void ZeltApi::take_cookies(const std::vector<http::Header>& headers) {
  for (const auto& header : headers) {
    // The length test comes first because std::equal takes no end for the literal: a longer name
    // would read past its ten characters. Only the header's letters need folding, the literal is
    // already lower case.
    if (header.name.size() != 10 || !std::equal(header.name.begin(), header.name.end(), "set-cookie",
                                                [](char a, char b) {
                                                  return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
                                                })) {
      continue;
    }
    // Only visible ASCII and tab: nothing else may reach a "Cookie" header.
    if (!visible_ascii(header.value)) continue;
    std::string_view pair(header.value);
    // Attributes after the first ";" are dropped unread. Splitting at the first "=" lets a value
    // hold more of them: "sid=ab=; Path=/" gives the name "sid" and the value "ab=".
    pair = pair.substr(0, pair.find(';'));
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(trim_ws(pair.substr(0, eq)));
    std::string value(trim_ws(pair.substr(eq + 1)));
    // Erasing before the value is looked at serves both replacement and removal. It also clears
    // repeated names that set_session() may have brought in, as that copies the list unchanged.
    std::erase_if(m_cookies, [&](const CookiePair& c) { return c.first == name; });
    if (!value.empty()) m_cookies.emplace_back(std::move(name), std::move(value));
  }
}

// Reads the middle part of a token shaped "header.payload.signature"; a token with one dot works
// too, its payload then running to the end. Malformed Base64, a payload that is not a JSON object
// and a missing "exp" all give no value.
std::optional<int64_t> ZeltApi::token_expires_at() const {
  if (!m_token) return std::nullopt;
  const std::string_view token(*m_token);
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = base64_lite::decode_url(payload);
  if (!bytes) return std::nullopt;
  const json claims = zelt::json_input::parse(*bytes);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  const auto exp = claims.find("exp");
  if (exp == claims.end()) return std::nullopt;
  // The unsigned test has to come first, since is_number_integer() is also true for unsigned
  // numbers and a value above the int64_t maximum would then be converted without the range check.
  // A fractional "exp" falls through to no value.
  if (exp->is_number_unsigned()) {
    const auto value = exp->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (exp->is_number_integer()) return exp->get<int64_t>();
  return std::nullopt;
}

void ZeltApi::set_session(const Session& session) {
  m_token = session.token;
  m_cookies = session.cookies;
}

std::optional<Session> ZeltApi::session() const {
  if (!m_token) return std::nullopt;
  return Session{*m_token, m_cookies};
}

// Assembled by hand because a json object sorts its keys and would put "cookies" before "token".
std::string session_json(const Session& session) {
  const auto quoted = [](const std::string& text) {
    // The replace handler substitutes bytes that are not valid UTF-8; the default one would throw.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string out = "{\"token\":" + quoted(session.token) + ",\"cookies\":[";
  for (size_t i = 0; i < session.cookies.size(); ++i) {
    if (i) out += ',';
    out += '[' + quoted(session.cookies[i].first) + ',' + quoted(session.cookies[i].second) + ']';
  }
  out += "]}";
  return out;
}

// Errors come back as a result, the duplicate case included: its exception is caught here and does
// not leave the function.
result<Session> read_session(std::string_view bytes) {
  json value;
  try {
    const auto watch_duplicates = [seen = std::vector<std::string>()](
                                      int depth, json::parse_event_t event, const json& parsed) mutable {
      // Depth 1 means keys of the outermost object, so a "token" nested in another member is not
      // counted. The check runs during parsing because the finished object holds one value per key
      // and no longer shows the repetition.
      if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
        const auto& name = parsed.get_ref<const std::string&>();
        if (name == "token" || name == "cookies") {
          if (std::find(seen.begin(), seen.end(), name) != seen.end()) throw DuplicateMember{name};
          seen.push_back(name);
        }
      }
    };
    auto parsed = zelt::json_input::read(bytes, watch_duplicates);
    if (!parsed) return fail(parsed.error());
    value = std::move(parsed).value();
  } catch (const DuplicateMember& duplicate) {
    return fail("поле «" + duplicate.name + "» встречается дважды");
  }
  if (!value.is_object()) return fail("сессия: ожидается объект JSON");
  const auto token = value.find("token");
  if (token == value.end()) return fail("сессия: нет поля «token»");
  if (!token->is_string()) return fail("сессия: «token» должен быть строкой");
  Session session;
  session.token = token->get<std::string>();
  // A missing "cookies" leaves the list empty, but a null one is an error, as it is not an array.
  if (const auto cookies = value.find("cookies"); cookies != value.end()) {
    if (!cookies->is_array()) return fail("сессия: «cookies» должен быть массивом");
    for (const auto& pair : *cookies) {
      // The size is tested before indexing: on a const json array, operator[] does not check the
      // bounds.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return fail("сессия: в «cookies» ожидаются пары строк");
      }
      session.cookies.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  return session;
}

namespace base64_lite {

// Collects six bits per character and emits a byte once eight are there. For "TWE", 19 and 22 make
// 1238, whose top eight bits are 77, "M"; the remaining 6 joins with 4 to 388, which gives 97,
// "a".
std::optional<std::string> decode_url(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int pending = 0;
  for (const unsigned char c : text) {
    if (c == '=') break;
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
    // Drops the bits already written. At most six stay, so the next shift cannot overflow.
    bits &= (1u << pending) - 1;
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Reading the second last character is valid here: the text is not empty and its length is a
  // multiple of four.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short. An "=" at a digit position fails in base64_value(), so
    // "T=Q=" is refused.
    const size_t digits = last ? 4 - padding : 4;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      int v = 0;
      if (k < digits) {
        // Only the standard alphabet: "-" and "_" belong to the URL alphabet.
        if (c == '-' || c == '_') return std::nullopt;
        v = base64_value(c);
        if (v < 0) return std::nullopt;
      } else if (c != '=') {
        return std::nullopt;
      }
      // Padding counts as zero digits, so each group fills 24 bits and the byte positions below
      // are the same for all groups.
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    // Canonical padding: the bits below the last whole byte are zero.
    if (digits == 3 && (n & 0xFF) != 0) return std::nullopt;
    // "TQ==" gives 0x4D0000 and passes as "M"; "TR==" gives 0x4D1000 and is refused, so one byte
    // string has just one accepted spelling.
    if (digits == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (digits >= 3) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (digits == 4) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into their neighbours.
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The absent bytes stay zero, which yields the padding bits decode() insists on: "M" becomes
    // 0x4D0000, digits 19 and 16, "TQ==".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace base64_lite
}  // namespace zelt::api
