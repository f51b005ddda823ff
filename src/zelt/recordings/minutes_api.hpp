// The minutes service's transport: the client never speaks to the service
// itself; every HTTP call is handed to the Кимур portal over the portal link
// as one "stand" request, which the portal performs with its own session.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelt::recordings {

// The service's base path; the portal supplies the origin.
inline constexpr const char* kMinutesPath = "/api/service-lorvane/api/v4/lorvane";

inline constexpr const char* kStandalone = "в отдельном Zelt отправки в лорван нет";
// The only error text with the word "сессия": callers never retry it.
inline constexpr const char* kSessionExpired = "сессия Zevire истекла — войдите в главном окне и повторите";

// One call of the minutes service: the response body of a 2xx answer, or
// kSessionExpired for 401, "HTTP {status}: {first 200 characters of the
// body}" for any other answered status, or the link's own error text. Makes
// exactly one request and never retries.
boost::asio::awaitable<result<std::vector<uint8_t>>> api(std::string method, std::string path,
                                                          std::optional<std::string> content_type,
                                                          std::vector<uint8_t> body);

// The "stand" payload of a call.
nlohmann::json stand_payload(const std::string& method, const std::string& path,
                             const std::optional<std::string>& content_type, const std::vector<uint8_t>& body);

// The result of the portal's answer to a "stand" request.
result<std::vector<uint8_t>> stand_answer(const nlohmann::json& answer);

// Compact JSON as UTF-8 bytes, for the service's JSON bodies.
std::vector<uint8_t> json_body(const nlohmann::json& value);

// The text member of a JSON object, when it is one.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key);

// The number member of a JSON object, or 0.
double number_member(const nlohmann::json& object, const char* key);

// The wall clock in milliseconds since the Unix epoch.
int64_t wall_ms();

// Waits the span on the running coroutine's executor.
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds span);

// The pauses of the minutes work: between retries of a chunk or the final
// call, and between polls for finished minutes. Tests shorten them.
struct MinutesPauses {
  std::chrono::milliseconds retry = std::chrono::seconds(2);
  std::chrono::milliseconds poll = std::chrono::seconds(30);
};
MinutesPauses minutes_pauses();
void set_minutes_pauses(MinutesPauses pauses);

// Whether the portal link exists (embedded mode). Tests that stand a portal
// double in for the portal say so here; nothing else changes it.
bool portal_present();
void set_portal_present(bool present);

}  // namespace zelt::recordings
