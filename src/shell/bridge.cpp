/*
 * Connects page script to native code through a WebKit message handler. The injected script posts
 * a command name with its arguments as JSON text; the native side reads both and answers through a
 * reply object that may be used from other threads, because its WebKit calls are posted to the
 * main thread. Byte answers take a detour: they wait in a mutex-guarded map under a random path,
 * the page receives a small JSON object with the URL, and the script fetches it.
 */
#include "shell/bridge.hpp"

#include "shell/main_thread.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace zelt::shell::bridge {
namespace {

// Injected at document start into the top frame of every window with the
// bridge. The arguments cross as JSON text, so only plain data reaches the
// native side; a rejection reaches the page as its text.
constexpr const char* kScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kimur;
  if (!handler || window.kimur) return;
  const post = handler.postMessage.bind(handler);
  const text = (e) => (e !== null && typeof e === 'object' && 'message' in e) ? e.message : e;
  // A byte answer waits under the page scheme and is fetched once.
  const unwrap = (value) => {
    if (value === null || typeof value !== 'object' || typeof value.__kimurBytes !== 'string') return value;
    return fetch(value.__kimurBytes).then((response) => {
      if (!response.ok) throw new Error('нет ответа');
      return response.arrayBuffer();
    });
  };
  const invoke = (cmd, args) => {
    let json;
    try {
      json = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(text(e)));
    }
    return post({cmd: String(cmd), args: json}).then(unwrap).catch((e) => { throw text(e); });
  };
  Object.defineProperty(window, 'kimur', {
    value: Object.freeze({invoke}),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();)JS";

// Holds the WebKit reply; every use happens on the main thread, each posted
// step holding its own references.
class GtkReply final : public Reply {
 public:
  // Takes its own references to both objects, so they outlive the WebKit callback that supplied
  // them; the destructor gives them back.
  GtkReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}

  // The posted step captures plain pointers because this object is gone by the time it may run. A
  // reply dropped without an answer is rejected here, otherwise the page's promise would stay
  // pending.
  ~GtkReply() override {
    const bool answered = m_answered.exchange(true);
    auto* reply = m_reply;
    auto* context = m_context;
    run_on_main([reply, context, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "нет ответа");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void resolve_json(std::string json) override {
    answer([json = std::move(json)](WebKitScriptMessageReply* reply, JSCContext* context) {
      // When the text yields no value the page gets null, so the promise still settles.
      JSCValue* value = jsc_value_new_from_json(context, json.c_str());
      if (!value) value = jsc_value_new_null(context);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    });
  }

  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    // Checked before storing, so that a reply already answered doesn't leave bytes in the map that
    // no page was told about.
    if (m_answered.load()) return;
    const std::string url = std::string(kPageOrigin) + keep_bytes(std::move(bytes));
    resolve_json("{\"__kimurBytes\":\"" + url + "\"}");
  }

  void reject(std::string text) override {
    answer([text = std::move(text)](WebKitScriptMessageReply* reply, JSCContext*) {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    });
  }

 private:
  template <class Fn>
  void answer(Fn fn) {
    // The exchange is atomic, so when two threads answer at once the first wins and the other's
    // answer is dropped.
    if (m_answered.exchange(true)) return;
    // Extra references for the posted step, which may run after this object's destructor has
    // released its own. The step drops them once the answer is given.
    auto* reply = webkit_script_message_reply_ref(m_reply);
    auto* context = JSC_CONTEXT(g_object_ref(m_context));
    run_on_main([fn = std::move(fn), reply, context]() mutable {
      fn(reply, context);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
  std::atomic<bool> m_answered{false};
};

// Gives nothing for a property that is absent or not a string, without converting other types. The
// property value and its text both belong to the caller, hence the unref and g_free.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (text) out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

// Byte answers waiting for their fetch, by path.
std::mutex g_bytes_mutex;
// The transparent comparator lets take_bytes search by string_view without building a string.
std::map<std::string, std::vector<std::uint8_t>, std::less<>> g_bytes;  // guarded by g_bytes_mutex

// A page that never fetches its answer (it went away) must not keep it for
// the life of the process.
constexpr std::chrono::seconds kBytesLifetime{120};

}  // namespace

std::string keep_bytes(std::vector<std::uint8_t> bytes) {
  gchar* token = g_uuid_string_random();
  const std::string path = std::string(kBytesPath) + token;
  g_free(token);
  {
    std::lock_guard lock(g_bytes_mutex);
    g_bytes.emplace(path, std::move(bytes));
  }
  // Runs after the lock is released, as take_bytes locks the same mutex. If the page has fetched
  // its bytes by then, the path is no longer found and the call does nothing.
  post_to_main([path] { take_bytes(path); }, kBytesLifetime);
  return path;
}

std::optional<std::vector<std::uint8_t>> take_bytes(std::string_view path) {
  // Finding and erasing happen under one lock, so of two requests for the same path only one gets
  // the bytes.
  std::lock_guard lock(g_bytes_mutex);
  const auto it = g_bytes.find(path);
  if (it == g_bytes.end()) return std::nullopt;
  auto bytes = std::move(it->second);
  g_bytes.erase(it);
  return bytes;
}

void install(WebKitUserContentManager* manager) {
  WebKitUserScript* script =
      webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // The variant with a reply makes postMessage return a promise, on which the script chains its
  // unwrapping. The handler name must equal the one the script looks up, or the script returns
  // without defining window.kimur.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}

// Both fields must be strings. The arguments stay unparsed JSON text, so a message accepted here
// may still carry arguments that its command can't use.
std::optional<Message> read_message(JSCValue* value) {
  if (!value || !jsc_value_is_object(value)) return std::nullopt;
  auto name = string_property(value, "cmd");
  auto args = string_property(value, "args");
  if (!name || !args) return std::nullopt;
  return Message{std::move(*name), std::move(*args)};
}

ReplyPtr make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::make_shared<GtkReply>(reply, context);
}

}  // namespace zelt::shell::bridge
