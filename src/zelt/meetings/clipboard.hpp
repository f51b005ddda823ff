// The clipboard as the meetings and call windows use it: read with a time
// limit, and a copy that is confirmed by reading it back.
#pragma once

#include "shell/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace zelt::meetings {

// How long a read waits for the shell's answer.
inline constexpr auto kClipboardWait = std::chrono::seconds(5);

// The clipboard's text; nothing when it holds none or the shell does not
// answer within kClipboardWait (a shell that goes away never answers).
boost::asio::awaitable<std::optional<std::string>> clipboard_text(shell::App& app);

// Puts the text into the clipboard and reads it back: true only when the
// clipboard then holds exactly that text. Setting it reports no failure of
// its own, so the read is the only way to know the user can paste it.
boost::asio::awaitable<bool> copy_to_clipboard(shell::App& app, std::string text);

}  // namespace zelt::meetings
