#include "runtime/runtime.hpp"

#include "error_log/error_log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zelt::runtime {

namespace {

// Threads of the runtime may outlive main() where nobody stops it (test
// programs): OpenSSL must not free its global and per-thread state at exit
// while one of them may still be in a TLS call or ending. The first
// initialisation decides this, so it runs before main().
const bool openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The io_context with its threads. Deliberately never destroyed: tasks that
// were suspended when the runtime stopped keep their frames, and the
// context must outlive them.
struct Io {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
      boost::asio::make_work_guard(context)};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable changed;
  size_t ended = 0;  // threads whose run() has returned; guarded by mutex
};

std::atomic<Io*> g_io{nullptr};
std::atomic<boost::asio::thread_pool*> g_blocking{nullptr};

// The count of kept ExitHolds and the steps of stop().
struct Exit {
  std::mutex mutex;
  std::condition_variable changed;
  size_t holds = 0;
  std::vector<StopStep> steps;
};

Exit& exit_state() {
  static auto* state = new Exit();  // used by tasks that may outlive main()
  return *state;
}

// Waits until the thread has ended, at most until the deadline.
bool join_by(std::thread& thread, const std::shared_ptr<std::atomic<bool>>& done,
             std::chrono::steady_clock::time_point deadline) {
  while (!done->load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      thread.detach();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  thread.join();
  return true;
}

}  // namespace

boost::asio::io_context& io() {
  static Io* started = [] {
    (void)openssl_kept_at_exit;
    auto* io = new Io();
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i) {
      io->threads.emplace_back([io] {
        io->context.run();
        {
          std::lock_guard lock(io->mutex);
          ++io->ended;
        }
        io->changed.notify_all();
      });
    }
    g_io = io;
    return io;
  }();
  return started->context;
}

boost::asio::thread_pool& blocking() {
  static auto* pool = [] {
    auto* made = new boost::asio::thread_pool(4);
    g_blocking = made;
    return made;
  }();
  return *pool;
}

ExitHold::ExitHold() {
  auto& e = exit_state();
  std::lock_guard lock(e.mutex);
  ++e.holds;
}

ExitHold::~ExitHold() {
  auto& e = exit_state();
  {
    std::lock_guard lock(e.mutex);
    --e.holds;
  }
  e.changed.notify_all();
}

size_t holds() {
  auto& e = exit_state();
  std::lock_guard lock(e.mutex);
  return e.holds;
}

bool wait_for_holds(std::chrono::steady_clock::time_point deadline) {
  auto& e = exit_state();
  std::unique_lock lock(e.mutex);
  return e.changed.wait_until(lock, deadline, [&] { return e.holds == 0; });
}

void at_stop(StopStep step) {
  auto& e = exit_state();
  std::lock_guard lock(e.mutex);
  e.steps.push_back(std::move(step));
}

namespace {

bool stop_once(std::chrono::steady_clock::time_point deadline) {
  bool stopped = true;
  if (Io* io = g_io.load()) {
    io->guard.reset();
    io->context.stop();
    std::unique_lock lock(io->mutex);
    const bool ended = io->changed.wait_until(lock, deadline, [&] { return io->ended == io->threads.size(); });
    lock.unlock();
    if (ended) {
      for (auto& thread : io->threads) thread.join();
    } else {
      stopped = false;
    }
  }
  if (auto* pool = g_blocking.load()) {
    // thread_pool::join has no time limit: a thread of its own waits for it.
    pool->stop();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread joiner([pool, done] {
      pool->join();
      *done = true;
    });
    if (!join_by(joiner, done, deadline)) stopped = false;
  }
  // With threads still running, the steps would pull things from under them.
  if (!stopped) return false;
  std::vector<StopStep> steps;
  {
    auto& e = exit_state();
    std::lock_guard lock(e.mutex);
    steps = e.steps;
  }
  for (auto& step : steps) {
    if (!step(deadline)) stopped = false;
  }
  return stopped;
}

}  // namespace

bool stop(std::chrono::steady_clock::time_point deadline) {
  // Once: the threads are joined by the first call, which later ones answer.
  static std::mutex once;
  static std::optional<bool> outcome;
  std::lock_guard lock(once);
  if (!outcome) outcome = stop_once(deadline);
  return *outcome;
}

namespace detail {

void report_escape(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    error_log::report("zelt", std::string("задача завершилась с ошибкой: ") + e.what());
  } catch (...) {
    error_log::report("zelt", "задача завершилась с ошибкой");
  }
}

}  // namespace detail
}  // namespace zelt::runtime
