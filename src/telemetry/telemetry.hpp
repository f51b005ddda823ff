// The telemetry recorder: usage events kept in a bounded in-memory queue,
// throttled per key. Nothing reads the queue in the product.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace telemetry {

struct Event {
  std::string name;
  std::map<std::string, std::string> props;
  uint64_t ts_ms = 0;
};

inline constexpr size_t kQueueLimit = 300;

// Records the event unless the key was recorded less than min_interval ago.
void record_throttled(const std::string& key, std::chrono::steady_clock::duration min_interval,
                      const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& props);

// The same at a given monotonic instant (the clock of record_throttled).
void record_throttled_at(std::chrono::steady_clock::time_point now, const std::string& key,
                         std::chrono::steady_clock::duration min_interval, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& props);

// A copy of the queue, oldest first (for tests and diagnostics).
std::deque<Event> events();

// The running system's version (VERSION_ID of /etc/os-release), or "unknown".
std::string os_version();

// The machine name as uname reports it ("x86_64").
std::string machine();

}  // namespace telemetry
