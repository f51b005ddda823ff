// A page's pending call as the tests see it: the one answer it got, which
// the test can wait for when the command answers from another thread.
#pragma once

#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelt::testing {

class RecordingReply : public shell::Reply {
 public:
  enum class Kind { Json, Bytes, Rejected };
  struct Answer {
    Kind kind;
    std::string json;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };

  void resolve_json(std::string json) override { set(Answer{Kind::Json, std::move(json), {}, {}}); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override { set(Answer{Kind::Bytes, {}, std::move(bytes), {}}); }
  void reject(std::string text) override { set(Answer{Kind::Rejected, {}, {}, std::move(text)}); }

  // The answer, waiting up to a generous limit for one from another thread.
  std::optional<Answer> wait() {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_answer.has_value(); });
    return m_answer;
  }
  int answers() {
    std::lock_guard lock(m_mutex);
    return m_count;
  }

 private:
  void set(Answer answer) {
    std::lock_guard lock(m_mutex);
    ++m_count;
    if (!m_answer) m_answer = std::move(answer);
    m_cv.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::optional<Answer> m_answer;
  int m_count = 0;
};

}  // namespace zelt::testing
