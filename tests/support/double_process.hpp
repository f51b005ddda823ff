// A test double run as a child process (Python), driven by one JSON command
// per line on its standard input and answering one JSON line each.
#pragma once

#include "support/line_child.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zelt::testing {

class DoubleProcess {
 public:
  // Starts "/usr/bin/python3 <script> <args…>" and reads its first line.
  DoubleProcess(const std::string& script, const std::vector<std::string>& args);
  ~DoubleProcess();
  DoubleProcess(const DoubleProcess&) = delete;
  DoubleProcess& operator=(const DoubleProcess&) = delete;

  // The first line the double printed.
  const nlohmann::json& hello() const { return m_hello; }

  // Sends one command and answers the double's reply.
  nlohmann::json command(const nlohmann::json& command);

 private:
  std::string read_line();

  pid_t m_pid = -1;
  FILE* m_in = nullptr;   // the double's standard input
  int m_out = -1;         // the double's standard output
  std::string m_buffer;   // read but not yet taken
  std::mutex m_mutex;
  nlohmann::json m_hello;
};

}  // namespace zelt::testing
