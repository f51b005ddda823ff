// FIXME: the Exchange reader comes with the native layer's calendar work;
// until then the standalone client has no calendar and says so in the
// answer's own words.
#include "kimur_calendar.h"

#include <cstring>
#include <string_view>

extern "C" {

intptr_t kimur_calendar_meetings(double, double, kimur_identity_callback, uint8_t* out, intptr_t capacity) {
  static constexpr std::string_view kAnswer = R"({"error":"календарь Exchange в этой сборке не читается"})";
  const auto length = static_cast<intptr_t>(kAnswer.size());
  if (!out || capacity < length) return -1;
  std::memcpy(out, kAnswer.data(), kAnswer.size());
  return length;
}

}  // extern "C"
