// Outside bytes as a signalling frame: the reader's classification, then the
// conference side of the call applied to a state, then the snapshot of it.
#include "zelt/call/conference.hpp"
#include "zelt/call/snapshot.hpp"
#include "zelt/next/envelope.hpp"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::json;
  namespace conference = zelt::call::conference;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Kept between inputs, so a frame meets whatever earlier frames built up; a failure may need the
  // earlier inputs to show again.
  static zelt::call::State state;
  auto incoming = zelt::next::classify(text);
  const json* envelope = nullptr;
  // The pointer refers into incoming, which must therefore outlive it. It stays null for any other
  // kind of frame.
  if (auto* event = std::get_if<zelt::next::Event>(&incoming)) envelope = &event->envelope;
  if (auto* reply = std::get_if<zelt::next::Reply>(&incoming)) envelope = &reply->envelope;
  // nlohmann's value() throws on anything but an object, hence this check and the same one on the
  // payload below.
  if (envelope && envelope->is_object()) {
    const auto name = envelope->value("event", std::string());
    const json payload = envelope->contains("payload") ? (*envelope)["payload"] : json();
    if (name == "media-out") {
      const auto method = payload.is_object() ? payload.value("method", std::string()) : std::string();
      if (method == "rtc:join") conference::apply_rtc_join(state, payload, "имя", 1);
      if (method == "rtc:speakers:changed") conference::apply_speakers(state, payload);
      if (method == "rtc:participants:update") conference::apply_participants_update(state, payload);
    } else if (conference::is_state_event(name)) {
      // State events receive the whole envelope, while the media-out handlers above get only its
      // payload.
      conference::apply_event(state, name, *envelope);
    }
    (void)zelt::call::chat_message(payload, "me");
    // Runs for every object envelope whatever its event name, with a null payload when the frame
    // has none.
    zelt::call::update_participants(state, payload);
  }
  (void)zelt::call::snapshot_of(state, {}, 1).dump(-1, ' ', false, json::error_handler_t::replace);
  // Keep the state bounded across runs.
  if (state.participants.size() > 1000) state = zelt::call::State{};
  return 0;
}
