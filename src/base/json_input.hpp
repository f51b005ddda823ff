// JSON that comes from outside the program: servers, the portal, pages and
// the screen bridge. Every such text is parsed here, with a limit on how
// deeply values may nest: copying, printing and masking a value walk it
// recursively, so a message nested thousands of levels deep would otherwise
// overflow the stack of whichever thread first touched it.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string_view>

namespace zelt::json_input {

// No real message nests anywhere near this deep.
inline constexpr int kMaxDepth = 256;

// Sees each parse event as nlohmann's parser reports them: the number of
// containers around it, the event, and the key, value or closed container
// (a discarded value for the start of a container).
using Callback = std::function<void(int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed)>;

// The value of the text, or the reason it is no JSON value: a syntax error,
// or nesting deeper than kMaxDepth. The callback, when given, sees every
// parse event; an exception it throws other than nlohmann's passes through
// to the caller. Time and memory grow in step with the text's length.
result<nlohmann::json> read(std::string_view text, const Callback& callback = nullptr);

// The value of the text, or a discarded value when read() fails.
nlohmann::json parse(std::string_view text);

}  // namespace zelt::json_input
