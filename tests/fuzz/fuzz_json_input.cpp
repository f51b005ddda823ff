// The reader of outside JSON against nlohmann's own parser: every text it
// reads has the value nlohmann reads, and every text it refuses nlohmann
// refuses too, or nests deeper than the reader's limit.
#include "base/json_input.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ours = zelt::json_input::read(text);
  const auto theirs = nlohmann::json::parse(text, nullptr, false);
  if (ours) {
    if (theirs.is_discarded() || theirs != ours.value()) __builtin_trap();
  } else if (!theirs.is_discarded() && ours.error().find("вложенность") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
