// The signalling envelope: every frame in either direction is one JSON object
// {"event", "groupId", "payload", "requestId", "roomId"}. Socket-free.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace zelt::next {

// The compact JSON text of an outgoing envelope; members in ascending key
// order, "payload" an empty object when there is none, "groupId" only when set.
std::string encode_envelope(const std::string& event, const std::string& room_id,
                            const std::optional<nlohmann::json>& payload, const std::string& request_id,
                            const std::optional<std::string>& group_id);

// A frame that is not JSON; `preview` is its first 200 characters.
struct NotJson {
  std::string preview;
};

// A reply to a request: "-response" (success) or "error" with a "requestId".
struct Reply {
  std::string request_id;
  bool error = false;
  nlohmann::json payload;   // null when absent
  nlohmann::json envelope;  // the whole message, delivered as an event when nobody waits
};

// Anything else, delivered whole to the attempt.
struct Event {
  nlohmann::json envelope;
};

using Incoming = std::variant<NotJson, Reply, Event>;

// Classifies one received text frame.
Incoming classify(const std::string& text);

}  // namespace zelt::next
