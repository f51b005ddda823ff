// The calendar answer read through the native layer's Exchange reader:
// {"meetings": [...]} or {"error": "..."}, so readers never see any other
// kind of failure. Where the calendar comes from is the meetings module's
// calendar source.
#pragma once

#include "kimur_calendar.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>

namespace calendar {

// One calendar answer (an object with "meetings" or "error"; readers also
// cope with any other JSON value).
using CalendarAnswer = nlohmann::json;

// The native reader's signature (kimur_calendar_meetings).
using Reader = std::function<intptr_t(double from, double to, kimur_identity_callback identity, uint8_t* out,
                                      intptr_t capacity)>;

// The one buffer of a native read.
inline constexpr intptr_t kBufferSize = 262'144;

// Reads the calendar through the native reader with a fresh zero-filled
// buffer; an error answer is recorded in the error log once. Blocking: on
// the runtime's blocking pool, never on the main thread.
CalendarAnswer meetings(double from, double to);
CalendarAnswer meetings(double from, double to, const Reader& reader);

// The error answer of a reader that ended abnormally.
CalendarAnswer no_answer();

}  // namespace calendar
