// Which remote tracks the media server sends: every remote microphone, every
// remote camera and screen share that is switched on, and each camera at the
// size that its pinning and the number of cameras ask for. Also the volumes
// of the received audio tracks.
#pragma once

#include "base/result.hpp"
#include "media/webrtc.hpp"
#include "runtime/channels.hpp"
#include "zelt/call/negotiation.hpp"
#include "zelt/call/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zelt::call {

// The tracks subscribed on one connection of the call.
struct Subscriptions {
  std::set<std::string> audio;
  std::set<std::string> video;
};

// The size of the cameras that are not pinned, by how many cameras are wanted.
std::pair<uint32_t, uint32_t> camera_size(size_t cameras);

// Subscribes every remote microphone not yet subscribed on this connection.
// The sids count as subscribed before the send.
boost::asio::awaitable<result<void>> subscribe_audio(MediaSend send, StateRef state, Subscriptions* subscriptions);

// Brings the video subscriptions and the cameras' sizes in line with the
// state: new tracks subscribed (screens at 1920 × 1080), cameras sized by
// tier and pinning, tracks that went away unsubscribed and forgotten.
boost::asio::awaitable<result<void>> subscribe_video(MediaSend send, StateRef state, Subscriptions* subscriptions);

// One received audio track of a participant and the volume last applied.
struct RemoteAudio {
  std::string sid;  // the participant's
  std::shared_ptr<media::AudioTrack> track;
  double applied = 1.0;
  // Set when the track's reception and recording are to end: when the call
  // stops, or when a newer track of the participant replaces this one.
  std::shared_ptr<runtime::Watch<bool>> ended;
};

// Applies the meeting volume times each participant's volume to the
// received tracks whose volume changed. The caller holds the state's mutex.
void apply_volumes(const State& state, std::vector<RemoteAudio>& tracks);

}  // namespace zelt::call
