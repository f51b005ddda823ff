/*
 * Unusable digits or JSON come back as an empty optional, a null pointer or a shared JSON null, so
 * callers test the result. The fatal marker travels inside the error text itself: call_task finds
 * it with is_fatal and removes it with strip_fatal before the text reaches the state.
 */
#include "zelt/call/basics.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>

namespace zelt::call {

int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : ms;
}

std::string fatal(std::string_view text) {
  std::string out(FATAL_PREFIX);
  out += text;
  return out;
}

bool is_fatal(std::string_view text) { return text.starts_with(FATAL_PREFIX); }

std::string strip_fatal(std::string_view text) {
  while (text.starts_with(FATAL_PREFIX)) text.remove_prefix(FATAL_PREFIX.size());
  return std::string(text);
}

std::optional<int64_t> decimal_i64(std::string_view text) {
  size_t digits_from = 0;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) digits_from = 1;
  // Empty text and a lone sign both stop here, so text.front() below has a character to read.
  if (digits_from == text.size()) return std::nullopt;
  for (size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // from_chars reads a leading minus itself but not a plus.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(begin, end, out);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

std::optional<int64_t> json_i64(const nlohmann::json& value) {
  // Unsigned goes first because is_number_integer is true for it too, and a value above INT64_MAX
  // would turn negative in the plain conversion.
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

const nlohmann::json& json_member(const nlohmann::json& value, const char* key) {
  // Static, so the returned reference outlives the call; a found member lives only as long as the
  // caller's value.
  static const nlohmann::json null_value;
  if (!value.is_object()) return null_value;
  const auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

const std::string* json_text(const nlohmann::json& value, const char* key) {
  const nlohmann::json& m = json_member(value, key);
  return m.is_string() ? m.get_ptr<const std::string*>() : nullptr;
}

}  // namespace zelt::call
