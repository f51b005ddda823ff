/*
 * Decodes response bodies to UTF-8 text and names status codes. Response::text takes the charset
 * that charset_of finds in the Content-Type header and sends the bytes down one of two paths: the
 * lossy UTF-8 reader, or an ICU conversion through UTF-16. charset_of lowers the whole header
 * before it searches, so the later comparisons need only lower-case names. reason_phrase stands
 * apart and reads a constant table.
 */
#include "http/http.hpp"

#include "base/text.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zelt::http {
namespace {

// Changes only A to Z, whatever the locale; bytes from 0x80 up pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// The "charset" parameter of a Content-Type value, lower case, unquoted.
std::string charset_of(std::string_view content_type) {
  const std::string text = lower(content_type);
  size_t pos = 0;
  // Each pass starts after a semicolon, so the media type itself is never taken for a parameter.
  // With text/html; charset="KOI8-R"; x=1 the first pass matches, cuts the value at the next
  // semicolon and unquotes it to koi8-r.
  while ((pos = text.find(';', pos)) != std::string::npos) {
    ++pos;
    const size_t start = text.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    if (text.compare(start, 8, "charset=") != 0) continue;
    std::string value = text.substr(start + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

}  // namespace

std::string Response::text() const {
  // The result alone does not tell a body error from an empty body; body_error does.
  if (body_error) return {};
  const std::string& bytes = body;
  const auto content_type = header("content-type");
  const std::string charset = content_type ? charset_of(*content_type) : std::string();
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return text::lossy_utf8(bytes);
  // Another declared charset: ICU's converter, with undecodable bytes
  // replaced; an unknown name falls back to UTF-8.
  icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), charset.c_str());
  if (decoded.isBogus()) return text::lossy_utf8(bytes);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

// The returned view points at string literals, so it stays valid for the whole run.
std::string_view reason_phrase(unsigned status) {
  static constexpr std::array<std::pair<unsigned, std::string_view>, 63> kPhrases = {{
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}, {0, ""},
  }};
  for (const auto& [code, phrase] : kPhrases) {
    // Status 0 must not match the closing entry with its empty phrase: it gets the unknown text,
    // as does 306, which has no entry.
    if (code == status && code != 0) return phrase;
  }
  return "<unknown status code>";
}

}  // namespace zelt::http
