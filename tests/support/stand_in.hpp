// A stand-in for a program that the client starts (a browser, a tool), for
// tests that look at what outlives whom.
#pragma once

#include <filesystem>
#include <string>

namespace zelt::testing {

// Writes, as dir/name, a program that never ends: it starts a process of its
// own in its group, notes that one's pid in "name.grandchild", then its own
// in "name.pid", and waits for ever, deaf to SIGTERM. Answers its path.
std::filesystem::path never_ending(const std::filesystem::path& dir, const std::string& name);

// The pid a stand-in wrote into the file, once it has (within 5 s); -1 when
// it did not.
int pid_in(const std::filesystem::path& file);

// Whether the process runs (a zombie has ended).
bool alive(int pid);

// Whether the process has ended or ends within 10 s.
bool gone_soon(int pid);

}  // namespace zelt::testing
