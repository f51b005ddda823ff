// Chat messages of a call: the record, its reading from the service's JSON
// and its JSON form for the call window and the recording.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelt::call {

struct ChatMessage {
  std::string id;         // the service's id; empty for a message just sent here
  std::string author;     // display name of the author
  std::string author_id;  // participant id of the author; may be empty
  std::string text;
  int64_t at = 0;  // milliseconds since the Unix epoch
  bool mine = false;

  bool operator==(const ChatMessage&) const = default;
};

// Limits of the chat list.
inline constexpr size_t kChatLimit = 500;
inline constexpr int64_t kOwnEchoWindowMs = 15000;

// Reads one message object of the service; nothing when it carries no text.
std::optional<ChatMessage> chat_message(const nlohmann::json& value, const std::string& own_identity);

// The JSON object {"at", "author", "authorId", "id", "mine", "text"}.
nlohmann::json to_json(const ChatMessage& message);
nlohmann::json to_json(const std::vector<ChatMessage>& messages);

// Adds a message to a chat list unless it is a repeated delivery: a message
// whose id the list already holds is dropped, and the server's echo of an own
// message is matched with the one message sent here that still waits for its
// id (same text, within 15 s) and gives it that id. Answers whether the list
// changed (a message appended, or an own message given its id), so that a
// reader who re-reads the chat on a new version sees the id too; the list
// never grows past 500 messages.
bool add_chat(std::vector<ChatMessage>& chat, ChatMessage message);

}  // namespace zelt::call
