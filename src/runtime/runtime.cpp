#include "runtime/runtime.hpp"

#include "error_log/error_log.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace zelt::runtime {

namespace {

// The runtime's threads outlive main(): OpenSSL must not free its global and
// per-thread state at exit while one of them may still be in a TLS call or
// ending. The first initialisation decides this, so it runs before main().
const bool openssl_kept_at_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

boost::asio::io_context& io() {
  // Deliberately never destroyed, nor its work guard: tasks may still run
  // while the process exits, and the threads never end on their own.
  static auto* context = [] {
    (void)openssl_kept_at_exit;
    auto* ctx = new boost::asio::io_context();
    // Held through a static so leak checkers see it as reachable.
    static auto* guard = new auto(boost::asio::make_work_guard(*ctx));
    (void)guard;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([ctx] { ctx->run(); }).detach();
    }
    return ctx;
  }();
  return *context;
}

boost::asio::thread_pool& blocking() {
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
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
