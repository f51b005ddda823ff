// The recordings as the recordings window shows them: a summary per recording
// folder, the details of one, its track files with their lengths, the
// participants worth listing and whether the call is still being recorded.
// Everything here only reads files; nothing is cached, so every list and
// every details request sees the disk as it is.
#pragma once

#include "shell/shell.hpp"
#include "zelt/recordings/store.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelt::recordings {

// The title of a recording whose metadata has none.
inline constexpr const char* kDefaultTitle = "Встреча Zelt";
// The marker at the end of a track's stem that names the user's own voice
// when the user's own identity was unknown.
inline constexpr std::string_view kOwnVoiceMarker = " (я)";

// The participants of the metadata worth listing: those with a service id,
// the user, and others unless their name marks them as a bot.
nlohmann::json people(const nlohmann::json& meta);

// The track files of the folder ({"bytes", "file", "me", "name",
// "participantId", "seconds"}, and "damaged" with what was lost for a track
// converted from a damaged raw file): the user's own first, then by name.
// Only regular files count, never links; a raw track whose compressed copy
// lies beside it (its conversion was cut short, or it was damaged and kept)
// is not listed twice: the copy stands for it.
nlohmann::json tracks(const std::filesystem::path& folder, const nlohmann::json& meta);

// The list entry of the recording in the folder, given its parsed metadata.
// "live" also holds while a call of this process records into the folder;
// "damaged", only when there are any, counts its tracks that did not read
// whole; "dropped", only when there was any, gives the seconds of audio the
// call had to drop while the disk refused it for longer than memory could
// hold it.
nlohmann::json summary(const std::string& name, const std::filesystem::path& folder, const nlohmann::json& meta);
// The same, reading the folder's metadata.
nlohmann::json summary(const std::string& name, const std::filesystem::path& folder);

// The summaries of every "call-" folder under the recordings root (folders,
// not links to them), newest first, those without a start last. A folder
// without tracks or metadata (a running call's that has recorded nothing
// yet, or a crashed one's) is not listed. A root that cannot be read lists
// none.
nlohmann::json list_in(const std::filesystem::path& root);
// The list of the data directory's recordings.
nlohmann::json list();

// The summary with the participants, chat, room, tracks and folder added.
nlohmann::json details_of(const std::string& id, const std::filesystem::path& folder);
// The details of the recording with the id; nothing when it has no folder.
std::optional<nlohmann::json> details(shell::App& app, const std::string& id);
}  // namespace zelt::recordings
