// The page bridge: a script injected into every window that runs the
// embedded pages defines window.kimur.invoke(cmd, args), which posts the
// command to the native side and returns a promise that the native side
// answers (a script message handler with reply). Shell-internal.
#pragma once

#include "shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace zelt::shell::bridge {

// The name of the script message handler ("window.webkit.messageHandlers.kimur").
inline constexpr const char* kHandlerName = "kimur";

// Adds the bridge script and registers the handler with reply on the manager;
// the caller connects "script-message-with-reply-received::kimur".
void install(WebKitUserContentManager* manager);

// The page's message {cmd, args}: the command's name and its arguments as
// JSON text; nothing for a malformed message.
struct Message {
  std::string name;
  std::string args_json;
};
std::optional<Message> read_message(JSCValue* value);

// The page's pending promise as a Reply that any thread may answer.
ReplyPtr make_reply(WebKitScriptMessageReply* reply, JSCContext* context);

// Raw bytes cannot cross the script message reply, so a byte answer is kept
// here under an unguessable path of the page scheme; the bridge script
// fetches it once (as an ArrayBuffer) and resolves the page's promise with it.
inline constexpr std::string_view kBytesPath = "/__kimur-bytes/";
// The path under which the bytes wait for one fetch (for a limited time).
std::string keep_bytes(std::vector<std::uint8_t> bytes);
// The bytes for a requested path, taken out of the store; nothing for any other path.
std::optional<std::vector<std::uint8_t>> take_bytes(std::string_view path);

}  // namespace zelt::shell::bridge
