#include "calendar/calendar.hpp"

#include "base/json_input.hpp"
#include "client_cert/identity_callback.hpp"
#include "error_log/error_log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace calendar {
namespace {

using nlohmann::json;

json error_answer(const char* text) { return json{{"error", text}}; }

}  // namespace

CalendarAnswer no_answer() { return error_answer("календарь не ответил"); }

CalendarAnswer meetings(double from, double to) { return meetings(from, to, kimur_calendar_meetings); }

CalendarAnswer meetings(double from, double to, const Reader& reader) {
  // Zero-filled, so a reader that writes less than it reports leaves zero
  // bytes behind, which never parse as JSON.
  std::vector<uint8_t> buffer(static_cast<size_t>(kBufferSize), 0);
  const intptr_t n = reader(from, to, client_cert::client_identity, buffer.data(), kBufferSize);
  json answer;
  if (n > kBufferSize) {
    // A reader that claims more than the buffer holds broke its contract:
    // nothing of the buffer can be trusted, and nothing beyond it is read.
    answer = no_answer();
  } else if (n < 0) {
    answer = error_answer("ответ календаря не помещается в буфер");
  } else {
    // A zero byte is never part of a JSON text, but the parser would take it
    // for the end of its input and accept what stands before it.
    const auto end = buffer.begin() + n;
    const bool has_zero = std::find(buffer.begin(), end, uint8_t{0}) != end;
    const std::string_view text(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    answer = has_zero ? json(json::value_t::discarded) : zelt::json_input::parse(text);
    if (answer.is_discarded()) answer = error_answer("ответ календаря не помещается в буфер");
  }
  if (answer.is_object()) {
    const auto error = answer.find("error");
    if (error != answer.end() && error->is_string()) {
      error_log::report("calendar", "встречи для экрана записи: " + error->get<std::string>());
    }
  }
  return answer;
}

}  // namespace calendar
