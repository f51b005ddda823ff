/*
 * Adapts the service handle to the ServiceClient interface a call works with. A preconnect checks
 * the room id, builds and authorizes the POST, awaits the answer and parses it as JSON; the first
 * step that fails ends it with a ServiceError, whose status tells whether an HTTP answer had
 * arrived.
 */
#include "zelt/call/service_api.hpp"

#include "zelt/api/json.hpp"
#include "zelt/api/signon.hpp"

namespace zelt::call {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

class ApiService final : public ServiceClient {
 public:
  explicit ApiService(api::ZeltApi api) : m_api(std::move(api)) {}

  asio::awaitable<outcome::basic_result<json, ServiceError, outcome::policy::terminate>> preconnect(
      std::string room_id, json body) override {
    // A room id that is no path segment never reaches the service.
    auto segment = api::room_segment(room_id);
    if (!segment) co_return ServiceError{segment.error(), 0};
    http::Request request{"POST", m_api.base() + "/room/" + segment.value().text + "/preconnect", {}, {}};
    request.header("Content-Type", "application/json");
    // The replace handler swaps invalid UTF-8 in the body for U+FFFD, where the default one would
    // throw out of the coroutine.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto response = co_await m_api.client().send(m_api.authorized(std::move(request)));
    if (!response) co_return ServiceError{response.error(), 0};
    auto answer = api::read_json(response.value());
    // An answer did arrive here, so its status goes along with the error text, unlike the two
    // failures above.
    if (!answer) co_return ServiceError{answer.error(), static_cast<int>(response.value().status)};
    co_return outcome::success(std::move(answer).value());
  }

  std::optional<std::string> token() const override { return m_api.token(); }

 private:
  api::ZeltApi m_api;
};

}  // namespace

std::shared_ptr<ServiceClient> service_client(api::ZeltApi api) { return std::make_shared<ApiService>(std::move(api)); }

}  // namespace zelt::call
