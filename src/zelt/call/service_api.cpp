#include "zelt/call/service_api.hpp"

#include "zelt/api/json.hpp"

namespace zelt::call {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

class ApiService final : public ServiceClient {
 public:
  explicit ApiService(api::ZeltApi api) : m_api(std::move(api)) {}

  asio::awaitable<outcome::basic_result<json, ServiceError, outcome::policy::terminate>> preconnect(
      std::string room_id, json body) override {
    http::Request request{"POST", m_api.base() + "/room/" + path_segment(room_id) + "/preconnect", {}, {}};
    request.header("Content-Type", "application/json");
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto response = co_await m_api.client().send(m_api.authorized(std::move(request)));
    if (!response) co_return ServiceError{response.error(), 0};
    auto answer = api::read_json(response.value());
    if (!answer) co_return ServiceError{answer.error(), static_cast<int>(response.value().status)};
    co_return outcome::success(std::move(answer).value());
  }

  std::optional<std::string> token() const override { return m_api.token(); }

 private:
  api::ZeltApi m_api;
};

}  // namespace

std::shared_ptr<ServiceClient> service_client(api::ZeltApi api) { return std::make_shared<ApiService>(std::move(api)); }

std::string path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  // "." and ".." would be read as steps in the path.
  const bool dots_only = text == "." || text == "..";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            (c == '.' && !dots_only) || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace zelt::call
