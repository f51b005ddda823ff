#include "support/double_process.hpp"

#include <csignal>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelt::testing {

DoubleProcess::DoubleProcess(const std::string& script, const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);

  std::vector<std::string> argv_text = {"/usr/bin/python3", script};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn python3");
  m_in = fdopen(to_child[1], "w");
  m_out = fdopen(from_child[0], "r");
  m_hello = nlohmann::json::parse(read_line());
}

DoubleProcess::~DoubleProcess() {
  if (m_in) fclose(m_in);  // the double ends at the end of its input
  if (m_pid > 0) {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      usleep(10000);
    }
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
  }
  if (m_out) fclose(m_out);
}

std::string DoubleProcess::read_line() {
  std::string line;
  for (int c = fgetc(m_out); c != EOF && c != '\n'; c = fgetc(m_out)) line.push_back(static_cast<char>(c));
  if (line.empty()) throw std::runtime_error("the double said nothing");
  return line;
}

nlohmann::json DoubleProcess::command(const nlohmann::json& command) {
  std::lock_guard lock(m_mutex);
  const std::string text = command.dump() + "\n";
  fwrite(text.data(), 1, text.size(), m_in);
  fflush(m_in);
  return nlohmann::json::parse(read_line());
}

std::string double_script(const std::string& name) { return std::string(ZELT_TEST_SOURCE_DIR) + "/tests/doubles/" + name; }

}  // namespace zelt::testing

// OpenSSL keeps a random generator and an error queue per thread, freed when
// the thread ends. The runtime's io threads live until the process exits, so
// the leak checker, which does not see per-thread keys, would report that
// state of every thread that made a TLS handshake.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:RAND_get0_public\n"
         "leak:RAND_get0_private\n"
         "leak:ossl_err_get_state_int\n"
         "leak:ERR_get_state\n";
}
