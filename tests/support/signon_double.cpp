/*
 * Runs one child process that serves two ports, and talks to it through a script file and a record
 * file. The constructor writes both before the child starts and returns once both ports are known.
 * Each query reads the whole record again, so it sees the requests written up to that moment.
 */
#include "support/signon_double.hpp"

#include "support/double_files.hpp"
#include "support/line_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

#include <sstream>
#include <stdexcept>
#include <strings.h>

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

  m_child = std::make_unique<LineChild>(
      system_python(), std::vector<std::string>{double_script("signon_double.py"), "--cert", cert.string(), "--key",
                                                key.string(), "--script", m_script.string(), "--record",
                                                m_record.string()});
  // "PORT <n>" and then "SIGNON_PORT <m>".
  std::string text;
  // A missing line ends the loop early; the port check below then fails and its message carries
  // what was read.
  for (int i = 0; i < 2; ++i) {
    const auto line = m_child->read_line(std::chrono::seconds(30));
    if (!line) break;
    text += *line + "\n";
  }
  std::istringstream lines(text);
  std::string word;
  int port = 0;
  // Each turn takes a word and a number, so "PORT 4001" and "SIGNON_PORT 4002" may come in either
  // order. Text that does not fit the pattern stops the loop.
  while (lines >> word >> port) {
    if (word == "PORT") m_service_port = static_cast<uint16_t>(port);
    if (word == "SIGNON_PORT") m_sign_on_port = static_cast<uint16_t>(port);
  }
  // Zero means that the port was not announced.
  if (!m_service_port || !m_sign_on_port) throw std::runtime_error("sign-on double did not start: " + text);
}

SignOnDouble::~SignOnDouble() = default;

void SignOnDouble::script(const nlohmann::json& knobs, const nlohmann::json& routes) const {
  // Both parts are written each time, so a call without routes clears those of an earlier call.
  replace_file(m_script, nlohmann::json{{"routes", routes}, {"signon", knobs}}.dump());
}

std::vector<nlohmann::json> SignOnDouble::requests() const { return read_json_lines(m_record); }

// The service's records are the ones without a "server" field. An empty path matches all of them;
// otherwise the path must be equal, not just a prefix.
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
    // The default "" keeps records without the field from matching.
    if (r.value("server", "") == "signon" && (path.empty() || r["path"] == path)) out.push_back(std::move(r));
  }
  return out;
}

// Headers are recorded as [name, value] pairs; when a name repeats, the first one wins.
std::string SignOnDouble::header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (::strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
  }
  return {};
}

}  // namespace zelt::testing
