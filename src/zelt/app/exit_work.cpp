/*
 * Ends the background work in two timed stages, first waiting for holds and then stopping the
 * runtime, and keeps the outcome for later callers.
 */
#include "zelt/app/exit_work.hpp"

#include "runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace zelt::app {

bool end_work(const ExitLimits& limits) {
  static std::once_flag once;
  static bool ended = false;
  // A concurrent caller blocks here until the first has finished; the limits it passed are
  // ignored.
  std::call_once(once, [&] {
    using Clock = std::chrono::steady_clock;
    if (!runtime::wait_for_holds(Clock::now() + limits.finishing)) {
      std::fprintf(stderr, "[zelt] выход: запись встречи не закончена за %lld с — её закончит следующий запуск\n",
                   static_cast<long long>(limits.finishing.count() / 1000));
    }
    // Runs even after the holds timed out, with a deadline counted from now.
    ended = runtime::stop(Clock::now() + limits.stopping);
    if (!ended) {
      std::fprintf(stderr, "[zelt] выход: фоновые задачи не остановились за %lld с\n",
                   static_cast<long long>(limits.stopping.count() / 1000));
    }
  });
  return ended;
}

void end_work_or_quit(int status, const ExitLimits& limits) {
  if (!end_work(limits)) std::_Exit(status);
}

}  // namespace zelt::app
