// The own-voice recording of a call: the user's microphone, taken through
// the audio capture helper (not from the call's own audio device), follows
// the microphone's on/off state and the selected microphone, keeps the own
// participant's level and writes the own track on the call's wall clock.
#pragma once

#include "zelt/call/media_plane.hpp"

#include <boost/asio/awaitable.hpp>

namespace zelt::call {

// One tap per connection attempt; it ends when the call stops or the
// attempt is over. A later attempt's tap continues the same track file.
boost::asio::awaitable<void> own_voice(OwnVoiceRequest request);

}  // namespace zelt::call
