// A test that must run in a process of its own (it ends the process's
// runtime, quits a whole program, or sees a mount of its own): the test runs
// again in a child process of this test program, with a variable that tells
// it so, and the parent looks at how the child ended.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelt::testing {

struct Rerun {
  std::optional<int> status;  // the exit status, 128 + the signal when killed; nothing after the limit
  std::string err;            // what the child wrote to standard error
};

// The variable that the child of rerun_current_test finds set.
inline constexpr const char* kRerunVariable = "ZELT_TEST_RERUN";

// Whether this process is such a child; its value when it is.
std::optional<std::string> rerun_value();

// Runs the current test in a child process with kRerunVariable set to the
// value and the other variables added (the rest of the environment is this
// process's), through the wrapper's argument list when one is given (for
// example "/usr/bin/unshare", "-m", "--propagation", "private", "--").
// A child still running after the limit is killed.
Rerun rerun_current_test(const std::string& value, std::chrono::milliseconds limit,
                         const std::map<std::string, std::string>& env = {},
                         const std::vector<std::string>& wrapper = {});

}  // namespace zelt::testing
