/*
 * Writes a shell script that outlives SIGTERM and offers polling helpers to find its processes and
 * see whether they have ended.
 */
#include "support/stand_in.hpp"

#include <chrono>
#include <fstream>
#include <thread>

namespace zelt::testing {

using namespace std::chrono_literals;

std::filesystem::path never_ending(const std::filesystem::path& dir, const std::string& name) {
  const auto file = dir / name;
  // The ignored TERM is inherited by the background sleep too. The grandchild's pid is written
  // first, so a test that has read "name.pid" finds the other file filled.
  std::ofstream(file) << "#!/bin/sh\ntrap '' TERM\n/bin/sleep 1000 &\necho $! > \"" << (dir / (name + ".grandchild")).string()
                      << "\"\necho $$ > \"" << (dir / (name + ".pid")).string() << "\"\nwhile :; do /bin/sleep 1; done\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file;
}

int pid_in(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name may itself contain spaces or ')', so the last one is sought. In "42 (sh) Z 1"
  // it is at index 6 and the state at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool gone_soon(int pid) {
  for (int i = 0; i < 1000 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

}  // namespace zelt::testing
