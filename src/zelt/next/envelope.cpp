/*
 * Encodes outgoing envelopes as JSON text and sorts incoming text into non-JSON, replies that the
 * reader can match to a request, and events.
 */
#include "zelt/next/envelope.hpp"

#include "base/json_input.hpp"
#include "zelt/call/conference.hpp"

namespace zelt::next {

using nlohmann::json;

std::string encode_envelope(const std::string& event, const std::string& room_id,
                            const std::optional<json>& payload, const std::string& request_id,
                            const std::optional<std::string>& group_id) {
  json envelope = json::object();
  envelope["event"] = event;
  envelope["roomId"] = room_id;
  envelope["payload"] = payload ? *payload : json::object();
  envelope["requestId"] = request_id;
  if (group_id) envelope["groupId"] = *group_id;
  // Invalid UTF-8 in a string is replaced; the default handler would throw here.
  return envelope.dump(-1, ' ', false, json::error_handler_t::replace);
}

Incoming classify(const std::string& text) {
  json message = zelt::json_input::parse(text);
  if (message.is_discarded()) return NotJson{call::conference::cut_chars(text, 200)};
  if (message.is_object()) {
    auto id = message.find("requestId");
    auto event = message.find("event");
    // An "error" without a string "requestId" cannot be matched to a request and so falls through
    // to Event.
    if (id != message.end() && id->is_string() && event != message.end() && event->is_string()) {
      const auto& name = event->get_ref<const std::string&>();
      const bool error = name == "error";
      if (error || (name.size() >= 9 && name.ends_with("-response"))) {
        auto payload = message.find("payload");
        // Copied rather than moved, because the envelope must stay whole for delivery as an event
        // when nobody waits for the reply.
        json body = payload == message.end() ? json() : *payload;
        std::string request_id = id->get<std::string>();
        return Reply{std::move(request_id), error, std::move(body), std::move(message)};
      }
    }
  }
  return Event{std::move(message)};
}

}  // namespace zelt::next
