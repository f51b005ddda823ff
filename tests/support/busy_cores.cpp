#include "support/busy_cores.hpp"

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zelt::testing {
namespace {

// Gives every thread of this process these cores. A thread started while the
// threads are listed may be missed by one pass, so the listing is walked
// until a pass finds no thread it has not seen.
void set_all_threads(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  std::vector<std::string> seen;
  for (bool more = true; more;) {
    more = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      const auto tid = entry.path().filename().string();
      if (std::find(seen.begin(), seen.end(), tid) != seen.end()) continue;
      seen.push_back(tid);
      more = true;
      // A thread that ended meanwhile needs nothing.
      (void)::sched_setaffinity(static_cast<pid_t>(std::stoi(tid)), sizeof set, &set);
    }
  }
}

std::vector<int> allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity");
  std::vector<int> out;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) out.push_back(core);
  }
  return out;
}

std::string core_list(const std::vector<int>& cores) {
  std::string out;
  for (int core : cores) out += (out.empty() ? "" : ",") + std::to_string(core);
  return out;
}

}  // namespace

PinnedCores::PinnedCores(size_t count) : m_before(allowed_cores()) {
  const size_t take = std::min(count, m_before.size());
  m_cores.assign(m_before.end() - static_cast<std::ptrdiff_t>(take), m_before.end());
  set_all_threads(m_cores);
}

PinnedCores::~PinnedCores() { set_all_threads(m_before); }

CpuLoad::CpuLoad(const std::vector<int>& cores) {
  ChildOptions options;
  options.program = "/usr/bin/stress-ng";
  // The time limit only ends workers that something failed to end.
  options.args = {"--cpu", std::to_string(2 * cores.size()), "--taskset", core_list(cores), "--timeout", "600s"};
  options.env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  options.stdout_with_stderr = true;
  m_stress = std::make_unique<Child>(options);
  if (!m_stress->wait_for_stderr("dispatching hogs", std::chrono::seconds(30))) {
    throw std::runtime_error("stress-ng did not start: " + m_stress->stderr_text());
  }
}

// stress-ng ends its workers when it is asked to end.
CpuLoad::~CpuLoad() = default;

}  // namespace zelt::testing
