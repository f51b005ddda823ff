#include "support/signon_double.hpp"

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
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <thread>

extern char** environ;

namespace zelt::testing {

SignOnDouble::SignOnDouble(const Options& options) {
  const auto cert = options.dir / "signon-cert.pem";
  const auto key = options.dir / "signon-key.pem";
  m_script = options.dir / "signon-script.json";
  m_record = options.dir / "signon-requests.jsonl";
  write_private_file(cert, options.cert_pem);
  write_private_file(key, options.key_pem);
  write_file(m_record, "");
  script(nlohmann::json::object());

  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(ZELT_TEST_SOURCE_DIR) + "/tests/doubles/signon_double.py",
                                   "--cert", cert.string(), "--key", key.string(),
                                   "--script", m_script.string(), "--record", m_record.string()};
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("sign-on double: pipe");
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
  if (spawned != 0) throw std::runtime_error("sign-on double: cannot start python3");

  // "PORT <n>" and then "SIGNON_PORT <m>".
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find("SIGNON_PORT ") == std::string::npos || text.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{m_stdout, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(m_stdout, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::istringstream lines(text);
  std::string word;
  int port = 0;
  while (lines >> word >> port) {
    if (word == "PORT") m_service_port = static_cast<uint16_t>(port);
    if (word == "SIGNON_PORT") m_sign_on_port = static_cast<uint16_t>(port);
  }
  if (!m_service_port || !m_sign_on_port) throw std::runtime_error("sign-on double did not start: " + text);
}

SignOnDouble::~SignOnDouble() {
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

void SignOnDouble::script(const nlohmann::json& knobs, const nlohmann::json& routes) const {
  // Written aside and moved into place, so the double never reads half a script.
  const auto tmp = m_script.string() + ".tmp";
  write_file(tmp, nlohmann::json{{"routes", routes}, {"signon", knobs}}.dump());
  std::filesystem::rename(tmp, m_script);
}

std::vector<nlohmann::json> SignOnDouble::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(m_record);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> SignOnDouble::service_requests(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    if (!r.contains("server") && (path.empty() || r["path"] == path)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<nlohmann::json> SignOnDouble::sign_on_requests(const std::string& path) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    if (r.value("server", "") == "signon" && (path.empty() || r["path"] == path)) out.push_back(std::move(r));
  }
  return out;
}

std::string SignOnDouble::header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (::strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
  }
  return {};
}

}  // namespace zelt::testing
