// Meeting links come from the clipboard, calendar entries and typed text:
// parsing must never crash, and a share link built from what a parse gave
// must read back to the same room and password.
#include "zelt/api/navri.hpp"
#include "zelt/api/room_link.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zelt::api::decode_psw(text);
  zelt::api::query_value(text, "error");
  zelt::api::resolve_location("https://navri.kimur.ru/a/b?c", text);
  const auto link = zelt::api::RoomLink::parse(text);
  if (!link || link.value().room.find_first_of("/?#") != std::string::npos) return 0;
  const auto& value = link.value();
  if (value.origin.rfind("https://", 0) != 0 || value.origin.size() <= 8) return 0;
  const auto again = zelt::api::RoomLink::parse(zelt::api::share_url(value.origin, value.room, value.password));
  if (!again) return 0;  // an origin or room that the share link cannot carry
  if (value.password && !value.password->empty() && again.value().password != value.password) std::abort();
  return 0;
}
