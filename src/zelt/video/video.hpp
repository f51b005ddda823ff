// Remote video of a call: one delivery task per remote video track that
// hands its frames to the stage tile named after the track, the aspect
// registry that the call snapshot reads, and the placement of the call
// page's tiles.
#pragma once

#include "media/webrtc.hpp"
#include "runtime/channels.hpp"
#include "zelt/video/platform.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelt::video {

// The delivery task of one remote video track: frames to the tile `id` until
// the track ends, the call's stop signal changes, or a newer track of the
// same id replaces it.
boost::asio::awaitable<void> receive(std::string id, std::shared_ptr<media::VideoTrack> track,
                                     std::shared_ptr<runtime::Watch<bool>> stop);

// Records the aspect of the id's latest frame, or removes the id.
void mark(const std::string& id, std::optional<double> aspect);
// The id's video is gone: out of the registry and its tile removed; its
// frames are not shown until the id is watched again. Its delivery task goes
// on, so frames that come again (a camera switched back on over the same
// receiver) show once the id is watched.
void forget(const std::string& id);
// The id's video is wanted (again): its frames are shown.
void watch(const std::string& id);
bool has_frame(const std::string& id);
// The aspect of the id's latest frame; nothing while it has none.
std::optional<double> aspect(const std::string& id);

// Width ÷ height as shown (height ÷ width for a quarter turn), rounded to
// three decimals; nothing for an empty picture.
std::optional<double> aspect_of(uint32_t width, uint32_t height, int rotation);

// The tiles of a layout report; elements without a text "id" are skipped.
std::vector<TilePlacement> parse_layout(const nlohmann::json& tiles, double vh);
// Places every tile of the report on the stage.
void layout(const nlohmann::json& tiles, double vh);
// The stage's mode of a tile: 1 contain, else 2 own floating tile, else 0.
int32_t mode_of(const TilePlacement& placement);

}  // namespace zelt::video
