#include "zelt/call/track_names.hpp"

#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <map>
#include <mutex>

namespace zelt::call {
namespace {

bool keeps(UChar32 c) {
  if (c == '-' || c == ' ') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string safe_file_name(std::string_view input) {
  const std::string valid = text::lossy_utf8(input);
  std::string replaced;
  const auto* bytes = reinterpret_cast<const uint8_t*>(valid.data());
  const int32_t length = static_cast<int32_t>(valid.size());
  for (int32_t at = 0; at < length;) {
    const int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && keeps(c)) {
      replaced.append(valid, static_cast<size_t>(start), static_cast<size_t>(at - start));
    } else {
      replaced.push_back('_');
    }
  }
  const std::string_view trimmed = text::trim(replaced);
  if (trimmed.empty()) return "участник";
  // At most 60 characters, not bytes.
  const auto* tb = reinterpret_cast<const uint8_t*>(trimmed.data());
  const int32_t tl = static_cast<int32_t>(trimmed.size());
  int32_t at = 0;
  for (int chars = 0; chars < 60 && at < tl; ++chars) U8_FWD_1(tb, at, tl);
  return std::string(trimmed.substr(0, static_cast<size_t>(at)));
}

namespace {

// The stem for the key in the folder: the base, and when another key of
// the folder already has it, the base followed by " (2)", " (3)", …
std::string claim_stem(const std::filesystem::path& folder, const std::string& base, const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::map<std::string, std::string>> stems;  // folder → stem → key
  std::lock_guard lock(mutex);
  auto& taken = stems[folder.lexically_normal().string()];
  std::string stem = base;
  for (int n = 2;; ++n) {
    auto [it, inserted] = taken.emplace(stem, key);
    if (inserted || it->second == key) return stem;
    stem = base + " (" + std::to_string(n) + ")";
  }
}

}  // namespace

std::string track_stem_for(const std::filesystem::path& folder, std::string_view key) {
  return claim_stem(folder, safe_file_name(key), std::string(key));
}

std::string own_track_stem(const std::filesystem::path& folder, std::string_view identity, std::string_view name) {
  if (!identity.empty()) return track_stem_for(folder, identity);
  // The marker goes after the file-safe name: made safe itself, its
  // parentheses would turn into "_" and the list would no longer see it.
  constexpr std::string_view kMarker = " (я)";
  return claim_stem(folder, safe_file_name(name) + std::string(kMarker), std::string(name) + std::string(kMarker));
}

}  // namespace zelt::call
