#include "shell/bridge.hpp"

#include "shell/main_thread.hpp"

#include <atomic>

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
  const invoke = (cmd, args) => {
    let json;
    try {
      json = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post({cmd: String(cmd), args: json}).catch((e) => {
      throw (e !== null && typeof e === 'object' && 'message' in e) ? e.message : e;
    });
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
  GtkReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}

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
      JSCValue* value = jsc_value_new_from_json(context, json.c_str());
      if (!value) value = jsc_value_new_null(context);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    });
  }

  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    answer([bytes = std::move(bytes)](WebKitScriptMessageReply* reply, JSCContext* context) mutable {
      auto* held = new std::vector<std::uint8_t>(std::move(bytes));
      JSCValue* value = jsc_value_new_array_buffer(
          context, held->data(), held->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
          held);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    });
  }

  void reject(std::string text) override {
    answer([text = std::move(text)](WebKitScriptMessageReply* reply, JSCContext*) {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    });
  }

 private:
  template <class Fn>
  void answer(Fn fn) {
    if (m_answered.exchange(true)) return;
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

}  // namespace

void install(WebKitUserContentManager* manager) {
  WebKitUserScript* script =
      webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
}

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
