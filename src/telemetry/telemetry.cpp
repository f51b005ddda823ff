/*
 * Records an event in two steps, each under its own lock: the throttle map decides by key whether
 * the call counts, then the event is built and put at the end of the queue. Steady time drives the
 * throttling, while wall-clock time only stamps the event.
 */
#include "telemetry/telemetry.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <sys/utsname.h>

#include <mutex>
#include <unordered_map>

namespace telemetry {
namespace {

using namespace std::chrono;

std::mutex g_throttle_mutex;
std::unordered_map<std::string, steady_clock::time_point> g_throttle;  // guarded by g_throttle_mutex

std::mutex g_queue_mutex;
std::deque<Event> g_queue;  // guarded by g_queue_mutex

Event make(const std::string& name, const std::vector<std::pair<std::string, std::string>>& props) {
  Event event;
  event.name = name;
  for (const auto& [k, v] : props) event.props[k] = v;  // a repeated key keeps its later value
  const auto since = system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number;
  // 0 is stored instead.
  event.ts_ms = since.count() > 0 ? static_cast<uint64_t>(duration_cast<milliseconds>(since).count()) : 0;
  return event;
}

}  // namespace

void record_throttled_at(steady_clock::time_point now, const std::string& key,
                         steady_clock::duration min_interval, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& props) {
  {
    std::lock_guard lock(g_throttle_mutex);
    // Check and update share one lock, so simultaneous calls with one key cannot both pass on the
    // same old time. A refused call does not renew the time: with an interval of 60 s and a record
    // at 0 s, a call at 40 s is dropped and one at 60 s is kept.
    const auto it = g_throttle.find(key);
    if (it != g_throttle.end() && now - it->second < min_interval) return;
    g_throttle[key] = now;
  }
  std::lock_guard lock(g_queue_mutex);
  // Making room before the push keeps the queue within its limit, at the cost of the oldest event.
  if (g_queue.size() >= kQueueLimit) g_queue.pop_front();
  g_queue.push_back(make(name, props));
}

void record_throttled(const std::string& key, steady_clock::duration min_interval,
                      const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& props) {
  record_throttled_at(steady_clock::now(), key, min_interval, name, props);
}

std::deque<Event> events() {
  std::lock_guard lock(g_queue_mutex);
  return g_queue;
}

std::string os_version() {
  const std::string version(
      zelt::text::trim(zelt::text::lossy_utf8(zelt::files::os_release_value("VERSION_ID"))));
  return version.empty() ? "unknown" : version;
}

std::string machine() {
  struct utsname names{};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

}  // namespace telemetry
