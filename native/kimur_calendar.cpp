// The calendar reader of the standalone client: Exchange Web Services
// (SOAP 1.1 over HTTPS) asked for the calendar items of a range, endpoint
// after endpoint, with a meeting link found for each kept meeting.
#include "kimur_calendar.h"

#include "base/settings.hpp"
#include "ews_messages.hpp"
#include "ews_transport.hpp"
#include "kimur_calendar_testing.hpp"
#include "meeting_link.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <mutex>
#include <variant>

namespace kimur::calendar {
namespace {

using Answer = nlohmann::ordered_json;

std::mutex g_endpoints_mutex;
std::optional<std::vector<std::string>> g_test_endpoints;  // guarded by g_endpoints_mutex

std::vector<std::string> endpoints() {
  {
    std::lock_guard lock(g_endpoints_mutex);
    if (g_test_endpoints) return *g_test_endpoints;
  }
  return {zelt::settings::kExchangeEndpoints.begin(), zelt::settings::kExchangeEndpoints.end()};
}

// The conferencing service's domain, whose https links count as meeting links.
const std::string& service_domain() {
  static const std::string domain = host_of(std::string(zelt::settings::kServiceOrigin)).value_or("");
  return domain;
}

// Why a request brought no usable answer, in the reader's words; none when
// it brought a body with status 200.
std::optional<std::string> failure_of(const Outcome& outcome) {
  if (outcome.error) return outcome.error;
  if (outcome.status != 200 || outcome.body.empty()) return "EWS: HTTP " + std::to_string(outcome.status);
  return std::nullopt;
}

// Links from the locations, then, in one GetItem request, from the bodies of
// the meetings still without one. A failed GetItem only leaves those
// meetings without a link.
void attach_links(EwsSession& session, const std::string& endpoint, std::vector<Meeting>& meetings) {
  std::vector<std::string> ids;
  for (auto& meeting : meetings) {
    meeting.zelt = find_link(meeting.location, service_domain());
    if (!meeting.zelt) ids.push_back(meeting.id);
  }
  if (ids.empty()) return;
  const Outcome outcome = session.post(endpoint, get_item_request(ids));
  if (failure_of(outcome)) return;
  const auto bodies = read_get_item(outcome.body);
  if (!bodies) return;
  for (auto& meeting : meetings) {
    if (meeting.zelt) continue;
    if (const auto body = bodies->find(meeting.id); body != bodies->end()) {
      meeting.zelt = find_link(body->second, service_domain());
    }
  }
}

// The meetings of one endpoint, or why it gave none.
std::variant<std::vector<Meeting>, std::string> read_endpoint(EwsSession& session, const std::string& endpoint,
                                                              double from, double to) {
  const std::string request = find_item_request(from, to);
  Outcome outcome = session.post(endpoint, request);
  // A connection that went away is tried once more; nothing else is.
  if (outcome.connection_lost) outcome = session.post(endpoint, request);
  if (auto failure = failure_of(outcome)) return std::move(*failure);
  auto reply = read_find_item(outcome.body);
  if (!reply) return std::string("EWS: ответ не разобран");
  if (reply->error) return std::move(*reply->error);
  auto meetings = list_meetings(std::move(reply->meetings));
  attach_links(session, endpoint, meetings);
  return meetings;
}

Answer meeting_json(const Meeting& meeting) {
  Answer item{{"id", meeting.id},
              {"subject", meeting.subject},
              {"start", iso_utc(static_cast<double>(*meeting.start))},
              {"end", iso_utc(static_cast<double>(*meeting.end))}};
  if (!meeting.location.empty()) item["location"] = meeting.location;
  if (meeting.zelt) item["zelt"] = *meeting.zelt;
  return item;
}

Answer read_calendar(double from, double to, kimur_identity_callback identity) {
  EwsSession session(identity);
  std::string failures;
  for (const auto& endpoint : endpoints()) {
    auto result = read_endpoint(session, endpoint, from, to);
    if (auto* meetings = std::get_if<std::vector<Meeting>>(&result)) {
      Answer list = Answer::array();
      for (const auto& meeting : *meetings) list.push_back(meeting_json(meeting));
      return Answer{{"meetings", std::move(list)}};
    }
    if (!failures.empty()) failures += "; ";
    failures += host_of(endpoint).value_or(endpoint) + ": " + std::get<std::string>(result);
  }
  return Answer{{"error", failures}};
}

}  // namespace

namespace testing {

void use_endpoints(std::optional<std::vector<std::string>> list) {
  std::lock_guard lock(g_endpoints_mutex);
  g_test_endpoints = std::move(list);
}

}  // namespace testing
}  // namespace kimur::calendar

extern "C" {

intptr_t kimur_calendar_meetings(double from, double to, kimur_identity_callback identity, uint8_t* out,
                                 intptr_t capacity) {
  std::string text;
  try {
    text = kimur::calendar::read_calendar(from, to, identity)
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    text = nlohmann::json{{"error", std::string("EWS: ") + e.what()}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // An answer that does not fit leaves the buffer as it was.
  if (!out || capacity < 0 || text.size() > static_cast<size_t>(capacity)) return -1;
  std::memcpy(out, text.data(), text.size());
  return static_cast<intptr_t>(text.size());
}

}  // extern "C"
