// The readers of the service's outside input: answers (read_json, field,
// redacted), cookies (take_cookies), the saved session and token payloads.
#include "zelt/api/api.hpp"
#include "zelt/api/json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  zelt::http::Response response;
  response.status = size > 0 ? 200 + data[0] % 400 : 200;
  response.url = "https://zelt.kimur.ru/x";
  response.headers = {{"Server", input.substr(0, 16)}, {"Content-Type", "text/plain; charset=" + input.substr(0, 8)}};
  response.body = input;
  const auto value = zelt::api::read_json(response);
  if (value) {
    (void)zelt::api::field(value.value(), "token");
    (void)zelt::api::redacted(value.value());
  }

  // One handle for the whole run: its HTTP client is costly to build and unused here.
  static const zelt::api::ZeltApi base("https://zelt.kimur.ru", zelt::http::Client());
  zelt::api::ZeltApi api = base;
  std::vector<zelt::http::Header> cookies;
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = std::min(input.find('\n', start), input.size());
    cookies.push_back({"Set-Cookie", input.substr(start, end - start)});
    start = end + 1;
  }
  api.take_cookies(cookies);
  (void)api.cookie_header();
  api.set_token(input);
  (void)api.token_expires_at();

  (void)zelt::api::read_session(input);
  (void)zelt::api::base64_lite::decode_url(input);
  return 0;
}
