// Outside text reaches the error log and the override table: neither may
// crash, and a cleaned record never exceeds its bound.
#include "error_log/error_log.hpp"
#include "resolve/resolve.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = error_log::clean(error_log::build_record("stamp", "zelt", text, text));
  if (cleaned.size() > error_log::kCleanLimit + 27) std::abort();
  resolve::parse(text);
  return 0;
}
