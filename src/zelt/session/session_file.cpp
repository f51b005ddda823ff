/*
 * Keeps the session text on disk as a single encrypted chunk. Saving encrypts the text and then
 * writes the private file; loading checks that the file exists, polls for a cipher, reads the
 * bytes within a size limit and decrypts them. Both directions must use the same chunk arguments.
 * Failures never reach the caller as errors: saving reports them to the error log and returns,
 * while loading answers with nothing and prints read and decryption errors to stderr.
 */
#include "zelt/session/session_file.hpp"

#include "base/files.hpp"
#include "error_log/error_log.hpp"
#include "local_audio/local_audio.hpp"
#include "zelt/app/key_store.hpp"
#include "zelt/data/data_dir.hpp"
#include "zelt/data/private_file.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <cstdio>
#include <span>

namespace zelt {

std::filesystem::path session_path() { return data_dir() / "zelt" / "session.enc"; }

// Null stands both for no store and for a store that is not ready yet, so a caller can poll with
// one null check and gets only a cipher that was ready at that moment.
std::shared_ptr<local_audio::LocalAudio> session_cipher() {
  auto store = app::key_store();
  if (!store || !store->ready()) return nullptr;
  return store;
}

void save_session_plain(const std::filesystem::path& file, const std::shared_ptr<local_audio::LocalAudio>& cipher,
                        const std::optional<std::string>& plain) {
  // An absent text is not a request to delete: the file already on disk stays as it was. A present
  // but empty string passes this check and is encrypted like any other.
  if (!plain || !cipher || !cipher->ready()) return;
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(plain->data()), plain->size());
  const auto chunk = cipher->encrypt(kSessionChunk, 0, bytes);
  if (!chunk) {
    error_log::report("zelt", "сессия Zelt не сохранена: " + chunk.error());
    return;
  }
  // The view borrows the chunk's buffer, so the chunk has to outlive the write below.
  const std::string_view data(reinterpret_cast<const char*>(chunk.value().data()), chunk.value().size());
  if (auto written = data::write_private_file(file, data); !written) {
    error_log::report("zelt", "сессия Zelt не сохранена: " + written.error());
  }
}

// The arguments are taken by value because the coroutine can suspend while waiting, and a
// reference to a caller's temporary could dangle by the time it resumes.
boost::asio::awaitable<std::optional<std::string>> load_session_plain(std::filesystem::path file, CipherWait wait) {
  struct stat st{};
  // Checked before the cipher, so a start without a saved session returns at once and does not sit
  // through the polling.
  if (::stat(file.c_str(), &st) != 0) co_return std::nullopt;
  // The record cipher is prepared by a start-up thread: wait for it a while.
  auto cipher = wait.source();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The source is asked once before the loop and once after each pause. With tries = 3 and a pause
  // of 100 ms that is at most four calls and about 300 ms of waiting; with tries = 0 there is one
  // call and no wait. The timer suspends only this coroutine, so the executor's thread stays free
  // for other work.
  for (int i = 0; i < wait.tries && !cipher; ++i) {
    timer.expires_after(wait.pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    cipher = wait.source();
  }
  if (!cipher) co_return std::nullopt;
  // A folder, a FIFO or a file far larger than any session in its place is
  // no session: refused at once, never waited on nor read whole.
  std::vector<uint8_t> bytes;
  // A nonzero result is an error code; zero means bytes holds the file's content.
  if (const int error = files::read_stored(file, kSessionFileLimit, bytes)) {
    std::fprintf(stderr, "[zelt] сохранённая сессия не читается: %s\n", files::stored_error_text(error).c_str());
    co_return std::nullopt;
  }
  // The chunk constant and the 0 mirror the encrypt call in save_session_plain; changing one side
  // alone breaks the round trip.
  const auto plain = cipher->decrypt(kSessionChunk, 0, bytes);
  if (!plain) {
    std::fprintf(stderr, "[zelt] сохранённая сессия не читается: %s\n", plain.error().c_str());
    co_return std::nullopt;
  }
  // Copied by iterators, so zero bytes inside the text survive. An empty session comes back as an
  // empty string, distinct from the nullopt of a failure.
  co_return std::string(plain.value().begin(), plain.value().end());
}

}  // namespace zelt
