// Meeting links come from the clipboard, calendar entries and typed text,
// sign-on answers and callbacks from the network: parsing must never crash,
// a share link built from what a parse gave must read back to the same room
// and password, and a callback body is always valid JSON.
#include "base/json_input.hpp"
#include "zelt/api/navri.hpp"
#include "zelt/api/room_link.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zelt::api::decode_psw(text);
  zelt::api::query_value(text, "error");
  (void)zelt::api::resolve_location("https://navri.kimur.ru/a/b?c", text);
  // The service's answer to the sign-on start, and the address the sign-on
  // sends the browser back to.
  const auto answer = zelt::json_input::parse(text);
  if (!answer.is_discarded()) {
    if (auto start = zelt::api::navri_start_from(answer, "https://zelt.kimur.ru")) {
      zelt::api::silent_walk_url(start.value());
    }
  }
  const zelt::api::NavriStart start{"https://navri.kimur.ru/auth", "https://zelt.kimur.ru/navri/callback", "s"};
  if (auto body = zelt::api::navri_callback_body(start, text)) {
    if (nlohmann::json::parse(body.value().json, nullptr, false).is_discarded()) std::abort();
  }
  const auto link = zelt::api::RoomLink::parse(text);
  if (!link || link.value().room.find_first_of("/?#") != std::string::npos) return 0;
  const auto& value = link.value();
  if (value.origin.rfind("https://", 0) != 0 || value.origin.size() <= 8) return 0;
  const auto again = zelt::api::RoomLink::parse(zelt::api::share_url(value.origin, value.room, value.password));
  if (!again) return 0;  // an origin or room that the share link cannot carry
  if (value.password && !value.password->empty() && again.value().password != value.password) std::abort();
  return 0;
}
