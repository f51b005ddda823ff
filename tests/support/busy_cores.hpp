// A small busy machine for tests and benchmarks: this process (every thread
// it has, and whatever it starts afterwards) kept on two cores, and those
// cores loaded by stress-ng's CPU workers, as on a busy two-core laptop.
#pragma once

#include "support/child.hpp"

#include <memory>
#include <vector>

namespace zelt::testing {

// Keeps every thread of this process on a few cores while it lives: the two
// last cores this process may use (fewer when it may use fewer). Threads and
// processes started meanwhile inherit them; the end gives every thread the
// cores it had before.
class PinnedCores {
 public:
  explicit PinnedCores(size_t count = 2);
  ~PinnedCores();
  PinnedCores(const PinnedCores&) = delete;
  PinnedCores& operator=(const PinnedCores&) = delete;

  const std::vector<int>& cores() const { return m_cores; }

 private:
  std::vector<int> m_cores;
  std::vector<int> m_before;
};

// stress-ng's CPU workers, twice as many as the cores, on those cores while
// it lives; they end with it. Throws when stress-ng does not start.
class CpuLoad {
 public:
  explicit CpuLoad(const std::vector<int>& cores);
  ~CpuLoad();
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::unique_ptr<Child> m_stress;
};

}  // namespace zelt::testing
