/*
 * Turns a function name and JSON values into one line of script and has the shell evaluate it in a
 * labelled window. page_callback relies on callback_script, which checks the name and passes the
 * arguments through script_json. An empty script means the name was refused, and it leads to an
 * error record instead of an evaluation.
 */
#include "zelt/app/callbacks.hpp"

#include "error_log/error_log.hpp"

#include <nlohmann/json.hpp>

namespace zelt::app {
namespace {

bool identifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    const bool digit = c >= '0' && c <= '9';
    // A digit is refused only in first place: "cb2" passes, while "2cb" and a dotted "a.b" do not.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

std::string script_json(const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // U+2028 and U+2029 (E2 80 A8, E2 80 A9) can only stand inside strings of
  // the JSON text, where an escape means the same character.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the sequence; the loop's own step passes the first.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string callback_script(std::string_view name, const std::vector<nlohmann::json>& args) {
  if (!identifier(name)) return {};
  // For the name "f" with the arguments 1 and "a" this builds: window.f && window.f(1, "a").
  std::string script = "window." + std::string(name) + " && window." + std::string(name) + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) script += ", ";
    script += script_json(args[i]);
  }
  script += ")";
  return script;
}

void page_callback(shell::App& app, std::string_view label, std::string_view name,
                   const std::vector<nlohmann::json>& args) {
  const std::string script = callback_script(name, args);
  if (script.empty()) {
    error_log::report("shell", "недопустимое имя функции страницы: " + std::string(name));
    return;
  }
  app.eval(std::string(label), script);
}

}  // namespace zelt::app
