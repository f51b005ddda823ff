// The sign-on double (tests/doubles/signon_double.py) run as a child process
// for one test: the conferencing service with its sign-on endpoints and the
// sign-on server Navri, both HTTPS on 127.0.0.1, steered by a script and
// keeping a record of every request.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelt::testing {

class LineChild;

class SignOnDouble {
 public:
  struct Options {
    std::filesystem::path dir;  // the test's own folder for the double's files
    std::string cert_pem;       // valid for the service's and the sign-on's host names
    std::string key_pem;
  };

  // Starts the double and waits until both servers listen; throws when it cannot.
  explicit SignOnDouble(const Options& options);
  ~SignOnDouble();
  SignOnDouble(const SignOnDouble&) = delete;
  SignOnDouble& operator=(const SignOnDouble&) = delete;

  uint16_t service_port() const { return m_service_port; }
  uint16_t sign_on_port() const { return m_sign_on_port; }

  // The knobs of the sign-on endpoints (see signon_double.py) and scripted
  // routes that replace them.
  void script(const nlohmann::json& knobs, const nlohmann::json& routes = nlohmann::json::array()) const;

  // Every request received so far, oldest first; those of one server.
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> service_requests(const std::string& path = {}) const;
  std::vector<nlohmann::json> sign_on_requests(const std::string& path = {}) const;

  // A header of a recorded request (any case), or the empty text.
  static std::string header(const nlohmann::json& request, const std::string& name);

 private:
  std::filesystem::path m_script;
  std::filesystem::path m_record;
  std::unique_ptr<LineChild> m_child;
  uint16_t m_service_port = 0;
  uint16_t m_sign_on_port = 0;
};

}  // namespace zelt::testing
