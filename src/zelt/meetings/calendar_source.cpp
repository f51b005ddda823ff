#include "zelt/meetings/calendar_source.hpp"

#include "runtime/runtime.hpp"
#include "zelt/app/run_mode.hpp"
#include "zelt/kimur/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zelt {
namespace {

// The native read as a task of its own (the parameters live in its frame).
boost::asio::awaitable<nlohmann::json> read_calendar(double from, double to, calendar::Reader reader) {
  co_return ::calendar::meetings(from, to, reader);
}

}  // namespace

CalendarSource calendar_source() {
  return CalendarSource{app::kimur_data().has_value(), kimur_calendar_meetings};
}

boost::asio::awaitable<calendar::CalendarAnswer> calendar(double from, double to) {
  co_return co_await calendar(from, to, calendar_source());
}

boost::asio::awaitable<calendar::CalendarAnswer> calendar(double from, double to, CalendarSource source) {
  using nlohmann::json;
  if (source.embedded) {
    json payload = json::object();
    payload["from"] = from;
    payload["to"] = to;
    auto answer = co_await kimur::request("calendar", std::move(payload));
    if (!answer) co_return json::object({{"error", answer.error()}});
    co_return std::move(answer).value();
  }
  // The reader blocks its thread for the whole exchange with the server, so
  // it runs on the blocking pool.
  try {
    auto read = boost::asio::co_spawn(runtime::blocking(), read_calendar(from, to, std::move(source.reader)),
                                      boost::asio::use_awaitable);
    co_return co_await std::move(read);
  } catch (...) {
    co_return ::calendar::no_answer();
  }
}

}  // namespace zelt
