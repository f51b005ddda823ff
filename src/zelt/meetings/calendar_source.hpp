// The calendar source: embedded in the portal, the client asks the portal
// for the calendar over the portal link; standalone, it reads it through the
// native layer's Exchange reader. Both paths end in one calendar answer.
#pragma once

#include "calendar/calendar.hpp"

#include <boost/asio/awaitable.hpp>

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
