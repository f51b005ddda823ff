// The end of a frame stream at a stop signal. A reader waits for its stream
// alone, not for the stream or the signal: a wait on the signal set up and
// cancelled for every frame (a hundred a second for each voice) costs more
// than the frame.
#pragma once

#include "media/webrtc.hpp"
#include "runtime/channels.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdint>
#include <memory>

namespace zelt {

// Closes the stream once the stop signal's version moves past `seen`, from a
// task beside the reader on the reader's executor (a strand). The task ends
// with this object, which the reader keeps while it reads; it is made and
// destroyed on that executor.
template <class Frame>
class CloseAtStop {
 public:
  CloseAtStop(const boost::asio::any_io_executor& executor, std::shared_ptr<media::FrameStream<Frame>> stream,
              std::shared_ptr<runtime::Watch<bool>> stop, uint64_t seen)
      : m_signal(std::make_shared<boost::asio::cancellation_signal>()) {
    boost::asio::co_spawn(executor, watch(std::move(stream), std::move(stop), seen, m_signal),
                          boost::asio::bind_cancellation_slot(m_signal->slot(), boost::asio::detached));
  }
  ~CloseAtStop() { m_signal->emit(boost::asio::cancellation_type::terminal); }
  CloseAtStop(const CloseAtStop&) = delete;
  CloseAtStop& operator=(const CloseAtStop&) = delete;

 private:
  static boost::asio::awaitable<void> watch(std::shared_ptr<media::FrameStream<Frame>> stream,
                                            std::shared_ptr<runtime::Watch<bool>> stop, uint64_t seen,
                                            std::shared_ptr<boost::asio::cancellation_signal> /*kept while it waits*/) {
    co_await stop->changed(seen);
    stream->close();
  }

  std::shared_ptr<boost::asio::cancellation_signal> m_signal;
};

}  // namespace zelt
