#include "media/gst/work_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace zelt::media::gst {

WorkPool::WorkPool(size_t threads, std::string name) {
  // Thread names are cut to 15 bytes.
  name.resize(std::min<size_t>(name.size(), 15));
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    try {
      m_threads.emplace_back([this, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        run();
      });
    } catch (...) {
      break;  // the threads that did start do the work
    }
  }
}

WorkPool::~WorkPool() { stop(); }

size_t WorkPool::default_threads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores / 2, 1, 3);
}

bool WorkPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping || m_threads.empty()) return false;
    m_jobs.push_back(std::move(job));
  }
  m_wake.notify_one();
  return true;
}

void WorkPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    dropped.swap(m_jobs);
  }
  m_wake.notify_all();
  for (auto& thread : m_threads) {
    if (thread.joinable()) thread.join();
  }
  // The dropped jobs let go of what they hold here, outside the lock.
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
      if (m_stopping) return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    // Nothing may leave a pool thread.
    try {
      job();
    } catch (...) {
    }
  }
}

}  // namespace zelt::media::gst
