// The session-id store "zelt/sessions.json": a small persistent map of text
// to text. The call engine keeps there, per room, the service session id of
// its last join.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace zelt::sessions {

// Sets the store's place to dir / "zelt" / "sessions.json"; reads nothing.
void init(const std::filesystem::path& dir);

// The stored map; empty before init and for a missing or malformed file.
std::map<std::string, std::string> read();

// Stores one pair. The file is left alone when it already holds the pair;
// malformed content is replaced by a map of this pair only. Failures are
// silent: the store is a convenience, never a reason to fail a call.
void save(const std::string& key, const std::string& value);

}  // namespace zelt::sessions
