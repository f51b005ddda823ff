/*
 * Turns chat JSON into ChatMessage rows and merges them into a list. chat_message fills gaps with
 * fallbacks and refuses only a value without text; add_chat then drops repeated ids and pairs an
 * own message still waiting for its id with the copy that brings it.
 */
#include "zelt/call/chat.hpp"

#include "base/json_input.hpp"
#include "zelt/call/basics.hpp"

#include <charconv>
#include <cstdlib>

namespace zelt::call {

using nlohmann::json;

std::optional<ChatMessage> chat_message(const json& value, const std::string& own_identity) {
  const std::string* text = json_text(value, "text");
  if (!text) text = json_text(value, "messageText");
  if (!text) return std::nullopt;

  ChatMessage message;
  message.text = *text;
  // Some clients send a structured message whose text is itself JSON.
  const json inner = zelt::json_input::parse(message.text);
  // Plain text such as hello fails to parse and stays as it is; 42 parses but is no object, so
  // both lookups give null and the text is kept too.
  if (!inner.is_discarded()) {
    if (const std::string* t = json_text(inner, "text")) {
      message.text = *t;
    } else if (const std::string* m = json_text(inner, "message")) {
      message.text = *m;
    }
  }

  if (const std::string* id = json_text(value, "participantId")) message.author_id = *id;

  std::optional<int64_t> at;
  // value is an object here, since a text member was found in it.
  if (auto it = value.find("createdAt"); it != value.end()) {
    at = json_i64(*it);
    if (!at && it->is_string()) at = decimal_i64(it->get_ref<const std::string&>());
  }
  message.at = at ? *at : now_ms();

  if (const std::string* id = json_text(value, "id")) {
    message.id = *id;
  } else if (const std::string* id2 = json_text(value, "messageId")) {
    message.id = *id2;
  }
  const std::string* author = json_text(value, "participantName");
  message.author = author ? *author : "Участник";
  // The empty check keeps a message without an author id from counting as own when own_identity is
  // empty too.
  message.mine = !message.author_id.empty() && message.author_id == own_identity;
  return message;
}

json to_json(const ChatMessage& message) {
  return json{{"id", message.id},     {"author", message.author}, {"authorId", message.author_id},
              {"text", message.text}, {"at", message.at},         {"mine", message.mine}};
}

json to_json(const std::vector<ChatMessage>& messages) {
  json out = json::array();
  for (const auto& m : messages) out.push_back(to_json(m));
  return out;
}

bool add_chat(std::vector<ChatMessage>& chat, ChatMessage message) {
  // Without an id there is nothing to compare, so such a message is appended even if its text
  // repeats.
  if (!message.id.empty()) {
    for (const auto& held : chat) {
      if (held.id == message.id) return false;
    }
    if (message.mine) {
      // The echo of a message sent from here: it completes the oldest own
      // message with the same text that still waits for its id, so that two
      // sends of one text stay two messages.
      for (auto& held : chat) {
        if (held.mine && held.id.empty() && held.text == message.text &&
            std::llabs(held.at - message.at) < kOwnEchoWindowMs) {
          held.id = message.id;
          return true;
        }
      }
    }
  }
  // Drops the first entry to make room, so an append at the limit leaves the length unchanged.
  if (chat.size() >= kChatLimit) chat.erase(chat.begin());
  chat.push_back(std::move(message));
  return true;
}

}  // namespace zelt::call
