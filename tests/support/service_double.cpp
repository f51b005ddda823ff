#include "support/service_double.hpp"

#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelt::testing {

ServiceDouble::ServiceDouble(const Options& options) {
  const auto cert = options.dir / "double-cert.pem";
  const auto key = options.dir / "double-key.pem";
  m_script = options.dir / "double-script.json";
  m_record = options.dir / "double-requests.jsonl";
  write_private_file(cert, options.cert_pem);
  write_private_file(key, options.key_pem);
  write_file(m_record, "");
  script({{"routes", nlohmann::json::array()}});

  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(ZELT_TEST_SOURCE_DIR) + "/tests/doubles/service_double.py",
                                   "--cert", cert.string(), "--key", key.string(),
                                   "--script", m_script.string(), "--record", m_record.string()};
  if (options.client_ca_pem) {
    const auto ca = options.dir / "double-client-ca.pem";
    write_private_file(ca, *options.client_ca_pem);
    args.push_back("--client-ca");
    args.push_back(ca.string());
  }

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("service double: pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  m_stdin = in_pipe[1];
  m_stdout = out_pipe[0];
  if (spawned != 0) throw std::runtime_error("service double: cannot start python3");

  // The first line on its standard output is "PORT <n>".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{m_stdout, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(m_stdout, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("service double did not start: " + line);
  m_port = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

ServiceDouble::~ServiceDouble() {
  if (m_stdin >= 0) ::close(m_stdin);
  if (m_pid > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (m_stdout >= 0) ::close(m_stdout);
}

void ServiceDouble::script(const nlohmann::json& script) const {
  // Written aside and moved into place, so the double never reads half a script.
  const auto tmp = m_script.string() + ".tmp";
  write_file(tmp, script.dump());
  std::filesystem::rename(tmp, m_script);
}

std::vector<nlohmann::json> ServiceDouble::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(m_record);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace zelt::testing
