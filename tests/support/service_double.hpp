// The conferencing-service double (tests/doubles/service_double.py), or one
// built on it such as the Exchange double, run as a child process for one test: HTTPS on 127.0.0.1 at a port it picks, answers
// from a script, and a record of every request it received.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelt::testing {

class LineChild;

class ServiceDouble {
 public:
  struct Options {
    std::filesystem::path dir;  // the test's own folder for the double's files
    std::string cert_pem;       // the server's certificate (and issuers)
    std::string key_pem;
    std::optional<std::string> client_ca_pem;  // require a client certificate from this CA
    std::string program = "service_double.py";  // a double of tests/doubles taking the same arguments
  };

  // Starts the double and waits until it listens; throws when it cannot.
  explicit ServiceDouble(const Options& options);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  uint16_t port() const { return m_port; }

  // Replaces the script: {"routes": [...]} (see service_double.py).
  void script(const nlohmann::json& script) const;
  // A script of one route per entry: method, path and its responses.
  void routes(const nlohmann::json& routes) const { script({{"routes", routes}}); }

  // Every request received so far, oldest first.
  std::vector<nlohmann::json> requests() const;

 private:
  std::filesystem::path m_script;
  std::filesystem::path m_record;
  std::unique_ptr<LineChild> m_child;
  uint16_t m_port = 0;
};

}  // namespace zelt::testing
