// The capture start tasks: each waits for the native layer's (or the
// browser bridge's) answer and reports it to the attempt as a local event.
#include "zelt/call/media_plane_impl.hpp"
#include "zelt/screen_bridge/bridge.hpp"
#include "zelt/video/platform.hpp"

namespace zelt::call {

boost::asio::awaitable<void> camera_start_task(std::shared_ptr<media::VideoSource> source,
                                               std::shared_ptr<LocalQueue> local, uint64_t start) {
  const bool started = co_await video::platform::camera_start(std::move(source));
  if (!started) local->push(local::CameraFailed{start});
}

boost::asio::awaitable<void> camera_select_task(std::string id, std::shared_ptr<LocalQueue> local, uint64_t select) {
  const bool switched = co_await video::platform::camera_select(std::move(id));
  if (!switched) local->push(local::CameraSwitchFailed{select});
}

boost::asio::awaitable<void> screen_start_task(std::string wish, std::shared_ptr<media::VideoSource> source,
                                               std::shared_ptr<LocalQueue> local,
                                               std::shared_ptr<media::PeerConnectionFactory> factory, uint64_t start) {
  // When a started share ends by itself, the attempt is told.
  std::function<void()> on_stop = [local, start] { local->push(local::ScreenEnded{start}); };
  std::optional<std::pair<uint32_t, uint32_t>> size;
  if (wish == "browser") {
    size = co_await screen_bridge::share(std::move(factory), source, std::move(on_stop));
  } else {
    size = co_await video::platform::screen_start(wish, source, std::move(on_stop));
  }
  if (size) {
    local->push(local::ScreenStarted{std::move(source), size->first, size->second, start});
  } else {
    local->push(local::ScreenFailed{start});
  }
}

}  // namespace zelt::call
