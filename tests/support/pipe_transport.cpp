/*
 * Joins a test and the client through two in-memory channels, one for each direction, in place of
 * a socket. The push methods queue frames that the client's read takes, and the client's
 * write_text queues strings that next_written and try_written hand to the test as parsed JSON.
 * Both ends share ownership of the same state, so a transport stays usable after the Pipe that
 * made it is gone.
 */
#include "support/pipe_transport.hpp"

#include <atomic>

namespace zelt::testing {

using nlohmann::json;

struct Pipe::Shared {
  runtime::Channel<next::Frame> to_client;
  runtime::Channel<std::string> from_client;
  // Set by the client's close alone, so push_end leaves it false and a test can tell the client's
  // teardown from the server's.
  std::atomic<bool> client_closed{false};
  std::atomic<bool> writes_broken{false};
};

namespace {

class PipeEnd final : public next::Transport {
 public:
  explicit PipeEnd(std::shared_ptr<Pipe::Shared> shared) : m_shared(std::move(shared)) {}

  boost::asio::awaitable<result<void>> write_text(std::string text) override {
    if (m_shared->writes_broken || m_shared->client_closed || !m_shared->from_client.try_send(std::move(text))) {
      co_return fail("соединение разорвано");
    }
    co_return ok();
  }

  boost::asio::awaitable<next::Frame> read() override {
    auto frame = co_await m_shared->to_client.receive();
    // An empty result from the channel becomes an End frame, which is how push_end reaches the
    // client. push_close instead arrives as an ordinary Close frame and leaves the channel open.
    if (!frame) co_return next::Frame{next::Frame::Kind::End, {}};
    co_return std::move(*frame);
  }

  void close() override {
    m_shared->client_closed = true;
    m_shared->to_client.close();
    m_shared->from_client.close();
  }

 private:
  std::shared_ptr<Pipe::Shared> m_shared;
};

}  // namespace

Pipe::Pipe() : m_shared(std::make_shared<Shared>()) {}

std::shared_ptr<next::Transport> Pipe::transport() const { return std::make_shared<PipeEnd>(m_shared); }

void Pipe::push_text(std::string text) {
  m_shared->to_client.try_send(next::Frame{next::Frame::Kind::Text, std::move(text)});
}
void Pipe::push_json(const json& value) { push_text(value.dump()); }
void Pipe::push_binary(std::string bytes) {
  m_shared->to_client.try_send(next::Frame{next::Frame::Kind::Binary, std::move(bytes)});
}
void Pipe::push_close(std::string reason) {
  m_shared->to_client.try_send(next::Frame{next::Frame::Kind::Close, std::move(reason)});
}
void Pipe::push_end() { m_shared->to_client.close(); }

boost::asio::awaitable<std::optional<json>> Pipe::next_written() {
  auto text = co_await m_shared->from_client.receive();
  if (!text) co_return std::nullopt;
  co_return json::parse(*text);
}

std::optional<json> Pipe::try_written() {
  auto text = m_shared->from_client.try_receive();
  if (!text) return std::nullopt;
  return json::parse(*text);
}

bool Pipe::closed_by_client() const { return m_shared->client_closed; }
void Pipe::break_writes() { m_shared->writes_broken = true; }

}  // namespace zelt::testing
