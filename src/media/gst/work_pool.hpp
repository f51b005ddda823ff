// A few threads that the receiving branches of one peer connection share
// for their heavy work (decoding received video), so that a received
// participant costs no thread of its own. Jobs run in the order they were
// posted, each once, on whichever thread is free; a branch that needs its
// jobs one at a time keeps its own queue and posts one job that drains it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelt::media::gst {

class WorkPool {
 public:
  // The threads start with the pool and are named after it.
  WorkPool(size_t threads, std::string name);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues a job; false once the pool has stopped (the job is dropped).
  bool post(std::function<void()> job);

  // Lets the running jobs finish, drops the queued ones and joins the
  // threads; safe to call more than once, but not from one of its jobs.
  void stop();

  size_t threads() const { return m_threads.size(); }

  // Threads a connection's pool has: enough to decode many received
  // pictures side by side, and never all of the machine's cores.
  static size_t default_threads();

 private:
  void run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;  // guarded by m_mutex
  bool m_stopping = false;                   // guarded by m_mutex
  std::vector<std::thread> m_threads;
};

}  // namespace zelt::media::gst
