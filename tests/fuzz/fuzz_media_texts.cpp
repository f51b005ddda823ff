// Outside text into the call's media readers: the call page's layout report,
// the server's descriptions and ICE servers, and the head of a request to the
// screen-sharing bridge.
#include "base/json_input.hpp"
#include "zelt/call/negotiation.hpp"
#include "zelt/screen_bridge/bridge.hpp"
#include "zelt/video/video.hpp"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zelt::call::sdp_mids(text);
  (void)zelt::call::offer_summary(text);
  (void)zelt::call::bundle_transports(text);
  (void)zelt::call::video_codec_line(text);
  (void)zelt::call::split_stream_id(text);
  (void)zelt::media::parse_description(zelt::media::SdpType::Offer, std::string(text));
  (void)zelt::media::parse_candidate("0", 0, std::string(text));
  (void)zelt::screen_bridge::content_length(text);
  (void)zelt::screen_bridge::host_of(text);
  (void)zelt::screen_bridge::key_matches(text, "0123456789abcdef0123456789abcdef");
  // Read the way the client reads every outside JSON text.
  auto json = zelt::json_input::parse(text);
  if (!json.is_discarded()) {
    (void)zelt::video::parse_layout(json, 0);
    (void)zelt::call::rtc_configuration(json);
    (void)zelt::call::masked(json);
  }
  return 0;
}
