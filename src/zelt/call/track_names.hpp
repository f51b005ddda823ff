// Names of a call's track files: the file-safe form of a participant's key,
// and the stem that keeps two different participants apart when their safe
// forms collide.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelt::call {

// Letters and digits of any script, "-" and the space stay, every other
// character becomes "_"; white space is trimmed at both ends and the result
// cut to 60 characters; an empty result is "участник".
std::string safe_file_name(std::string_view text);

// The stem of the track files of the participant with this key (its
// identity, or its name when the identity is empty) in the call's folder:
// safe_file_name of the key, and when another key of the same folder already
// has that stem, the stem followed by " (2)", " (3)", … The same key always
// gets the same stem, so a reconnected participant continues its file.
std::string track_stem_for(const std::filesystem::path& folder, std::string_view key);

// The stem of the user's own voice track in the call's folder: the stem of
// the own identity when there is one; otherwise the file-safe own name
// followed by the own-voice marker " (я)", by which the recordings list
// knows the user's own track (the marker's parentheses stay).
std::string own_track_stem(const std::filesystem::path& folder, std::string_view identity, std::string_view name);

}  // namespace zelt::call
