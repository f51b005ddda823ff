// The call state as the one JSON object that the call page renders and the
// meetings window summarises.
#pragma once

#include "zelt/call/state.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace zelt::call {

// The video stage's registry seen from the snapshot: the aspect ratio of the
// latest frame of a video id, nothing while that id has no frames.
using VideoLookup = std::function<std::optional<double>(const std::string& video_id)>;

// Builds the snapshot of a state; the caller holds the state's mutex. `now`
// is the wall-clock time in ms used for the reaction window.
nlohmann::json snapshot_of(const State& state, const VideoLookup& video, int64_t now);

}  // namespace zelt::call
