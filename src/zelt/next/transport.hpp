// One open message socket under the signalling client: a WebSocket in the
// program, an in-memory pipe in tests.
#pragma once

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace zelt::next {

struct Frame {
  enum class Kind {
    Text,    // data: the text
    Binary,  // data: the bytes
    Close,   // data: the close frame in readable form, or "None"
    Error,   // data: the receive error's text
    End,     // the stream ended without a close frame
  };
  Kind kind = Kind::End;
  std::string data;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Writes one text frame; the caller allows one write at a time. Fails with
  // the socket library's error text.
  virtual boost::asio::awaitable<result<void>> write_text(std::string text) = 0;

  // Waits for the next data frame or the end of the stream. Control frames
  // (ping, pong) are answered and skipped by the transport itself.
  virtual boost::asio::awaitable<Frame> read() = 0;

  // Tears the socket down at once; a waiting read ends.
  virtual void close() = 0;
};

}  // namespace zelt::next
