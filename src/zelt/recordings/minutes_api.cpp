/*
 * Carries an HTTP call to the minutes service as one JSON message over the portal link and turns
 * the reply into bytes or an error text. A call is refused when no portal is present; otherwise
 * its body is packed as Base64, the coroutine waits for the link, and the reply's status decides
 * the result. The portal switch and the pauses are process-wide state, one atomic and the other
 * under a mutex, while the JSON, clock and timer helpers keep none.
 */
#include "zelt/recordings/minutes_api.hpp"

#include "base/text.hpp"
#include "zelt/api/api.hpp"
#include "zelt/app/run_mode.hpp"
#include "zelt/kimur/link.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

namespace zelt::recordings {
namespace {

// Unset: the run mode decides.
std::atomic<int> g_portal_present{-1};

// Guards both pauses together, so a reader never gets the retry of one set with the poll of
// another.
std::mutex g_pauses_mutex;
MinutesPauses g_pauses;

// The most characters of an error body that an error text carries.
constexpr size_t kBodyChars = 200;

}  // namespace

bool portal_present() {
  // Loaded once, so both tests below see the same value even if another thread sets it in between.
  const int forced = g_portal_present.load();
  if (forced >= 0) return forced == 1;
  return app::kimur_data().has_value();
}

void set_portal_present(bool present) { g_portal_present = present ? 1 : 0; }

// An empty string counts as present; a missing key or another type gives nothing.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A stored 0 and a missing or non-number member look the same to the caller.
double number_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return 0;
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  // A cancelled wait puts its error in ec instead of throwing, so the coroutine then simply
  // resumes early.
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

MinutesPauses minutes_pauses() {
  std::lock_guard lock(g_pauses_mutex);
  return g_pauses;
}

void set_minutes_pauses(MinutesPauses pauses) {
  std::lock_guard lock(g_pauses_mutex);
  g_pauses = pauses;
}

std::vector<uint8_t> json_body(const nlohmann::json& value) {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  const auto text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return {text.begin(), text.end()};
}

nlohmann::json stand_payload(const std::string& method, const std::string& path,
                             const std::optional<std::string>& content_type, const std::vector<uint8_t>& body) {
  const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  return {{"method", method},
          {"path", path},
          {"contentType", content_type ? nlohmann::json(*content_type) : nlohmann::json(nullptr)},
          {"body", api::base64_lite::encode(bytes)}};
}

result<std::vector<uint8_t>> stand_answer(const nlohmann::json& answer) {
  if (!answer.is_object()) return fail("нет статуса");
  const auto status_it = answer.find("status");
  if (status_it == answer.end() || !status_it->is_number_integer()) return fail("нет статуса");
  uint64_t status = 0;
  if (status_it->is_number_unsigned()) {
    status = status_it->get<uint64_t>();
  } else {
    // A negative status must be refused before the cast: -1 would wrap to 18446744073709551615 and
    // be reported as an HTTP status.
    const int64_t signed_status = status_it->get<int64_t>();
    if (signed_status < 0) return fail("нет статуса");
    status = static_cast<uint64_t>(signed_status);
  }
  std::string body;
  // A missing or non-string body stays empty, so a bare 204 succeeds with no bytes. Decoding comes
  // before the status is judged.
  if (const auto it = answer.find("body"); it != answer.end() && it->is_string()) {
    auto decoded = api::base64_lite::decode(it->get_ref<const std::string&>());
    if (!decoded) return fail("ответ «Кимура» не в Base64");
    body = std::move(*decoded);
  }
  if (status >= 200 && status <= 299) return std::vector<uint8_t>(body.begin(), body.end());
  if (status == 401) return fail(kSessionExpired);
  // Every character takes at most four bytes, so the first 200 characters
  // lie within the first 800 bytes whatever the repair does to the rest.
  const auto text = text::lossy_utf8(std::string_view(body).substr(0, kBodyChars * 4));
  return fail("HTTP " + std::to_string(status) + ": " + text::first_chars(text, kBodyChars));
}

// The arguments are taken by value because the coroutine may outlive the caller's own strings and
// buffer.
boost::asio::awaitable<result<std::vector<uint8_t>>> api(std::string method, std::string path,
                                                          std::optional<std::string> content_type,
                                                          std::vector<uint8_t> body) {
  if (!portal_present()) co_return fail(kStandalone);
  auto payload = stand_payload(method, path, content_type, body);
  // clear() would keep the capacity, and the parameter would hold it through the wait: a 3 MB body
  // beside its 4 MB of Base64.
  std::vector<uint8_t>().swap(body);  // the payload holds it now, in Base64
  auto answer = co_await kimur::request("stand", std::move(payload));
  if (!answer) co_return fail(answer.error());
  co_return stand_answer(answer.value());
}

}  // namespace zelt::recordings
