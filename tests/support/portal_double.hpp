// A stand-in for the Кимур portal: it listens on "zelt.sock" in a folder,
// leaves the link token in "zelt-link.token" beside it, checks the client's
// hello, records every line it receives, answers requests as the test
// scripts them, sends commands and drops connections on demand.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelt::testing {

class PortalDouble {
 public:
  // The answer to a request (the whole line object, "id" included), or
  // nothing to leave it unanswered.
  using Answerer = std::function<std::optional<nlohmann::json>(const nlohmann::json& request)>;

  PortalDouble(std::filesystem::path dir, std::string token = "link-token-1");
  ~PortalDouble();
  PortalDouble(const PortalDouble&) = delete;
  PortalDouble& operator=(const PortalDouble&) = delete;

  void set_answerer(Answerer answerer);
  // Sends one raw line (a line feed is added) on the current connection.
  bool send_line(const std::string& line);
  bool send(const nlohmann::json& message) { return send_line(message.dump()); }
  // Closes the current connection.
  void drop();
  // Stops listening and removes the socket file.
  void close();

  // Every line received after the hello, parsed; the hellos separately.
  std::vector<nlohmann::json> requests();
  std::vector<nlohmann::json> hellos();
  std::vector<std::string> hello_lines();
  int connections();
  // Waits until the condition holds (checked whenever something arrives).
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void serve();
  void serve_client(int fd);

  std::filesystem::path m_dir;
  std::string m_token;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Answerer m_answerer;
  int m_client = -1;  // guarded by m_mutex
  bool m_drop = false;
  bool m_closing = false;
  std::vector<nlohmann::json> m_requests;
  std::vector<nlohmann::json> m_hellos;
  std::vector<std::string> m_hello_lines;
  int m_connections = 0;
};

}  // namespace zelt::testing
