/*
 * Starts this test binary again with a filter for the running test and a marker variable, then
 * collects the child's exit status and standard error. The test body must branch on rerun_value()
 * first, or the child would start a child of its own.
 */
#include "support/rerun.hpp"

#include "support/child.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace zelt::testing {

std::optional<std::string> rerun_value() {
  const char* value = std::getenv(kRerunVariable);
  if (!value) return std::nullopt;
  return std::string(value);
}

Rerun rerun_current_test(const std::string& value, std::chrono::milliseconds limit,
                         const std::map<std::string, std::string>& env,
                         const std::vector<std::string>& wrapper) {
  // There is current test info only while a test runs.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Resolved here because under a wrapper /proc/self would name the wrapper's process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  ChildOptions options;
  std::vector<std::string> command = wrapper;
  command.push_back(self);
  command.push_back(filter);
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Only the first '=' splits: "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) options.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, v] : env) options.env[name] = v;
  // Set last, so neither the inherited environment nor env can override the marker.
  options.env[kRerunVariable] = value;
  options.stderr_to = Stderr::Pipe;

  Child child(options);
  Rerun out;
  out.status = child.wait(limit);
  if (!out.status) child.terminate();
  out.err = child.stderr_text();
  return out;
}

}  // namespace zelt::testing
