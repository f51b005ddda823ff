// The calendar source: embedded in the portal, the client asks the portal
// for the calendar over the portal link; standalone, it reads it through the
// native layer's Exchange reader. Both paths end in one calendar answer,
// {"meetings": [...]} or {"error": "..."}, so readers never see any other
// kind of failure.
#pragma once

#include "kimur_calendar.h"

#include <boost/asio/awaitable.hpp>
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

namespace zelt {

// Where the calendar comes from: the portal when embedded, else the reader.
struct CalendarSource {
  bool embedded = false;
  calendar::Reader reader;
};
// The source of this process: embedded exactly when the portal's data
// directory is known; the native Exchange reader otherwise.
CalendarSource calendar_source();

// The calendar answer for [from, to] in Unix seconds.
boost::asio::awaitable<calendar::CalendarAnswer> calendar(double from, double to);
boost::asio::awaitable<calendar::CalendarAnswer> calendar(double from, double to, CalendarSource source);

}  // namespace zelt
