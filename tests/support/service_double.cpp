/*
 * Prepares the certificate, key, script and record files, then starts the Python double on them
 * and learns its port from its first output line. Afterwards the two sides meet in files: script()
 * replaces the one the double answers from, and requests() parses the record anew on each call.
 */
#include "support/service_double.hpp"

#include "support/double_files.hpp"
#include "support/line_child.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

#include <stdexcept>

namespace zelt::testing {

using namespace std::chrono_literals;

ServiceDouble::ServiceDouble(const Options& options) {
  const auto cert = options.dir / "double-cert.pem";
  const auto key = options.dir / "double-key.pem";
  m_script = options.dir / "double-script.json";
  m_record = options.dir / "double-requests.jsonl";
  write_private_file(cert, options.cert_pem);
  write_private_file(key, options.key_pem);
  // Starting from an empty record keeps requests of an earlier double in the same folder out of
  // requests().
  write_file(m_record, "");
  script({{"routes", nlohmann::json::array()}});

  std::vector<std::string> args = {double_script(options.program), "--cert", cert.string(), "--key",
                                   key.string(), "--script", m_script.string(), "--record", m_record.string()};
  if (options.client_ca_pem) {
    const auto ca = options.dir / "double-client-ca.pem";
    write_private_file(ca, *options.client_ca_pem);
    args.push_back("--client-ca");
    args.push_back(ca.string());
  }
  m_child = std::make_unique<LineChild>(system_python(), args);
  // The first line on its standard output is "PORT <n>".
  const auto line = m_child->read_line(30s);
  // rfind with position 0 is a prefix test; for "PORT 40123" the number starts at index 5.
  if (!line || line->rfind("PORT ", 0) != 0) {
    throw std::runtime_error("service double did not start: " + line.value_or(""));
  }
  m_port = static_cast<uint16_t>(std::stoi(line->substr(5)));
}

// Defined here, where LineChild is complete, as unique_ptr needs to delete it.
ServiceDouble::~ServiceDouble() = default;

void ServiceDouble::script(const nlohmann::json& script) const { replace_file(m_script, script.dump()); }

std::vector<nlohmann::json> ServiceDouble::requests() const { return read_json_lines(m_record); }

}  // namespace zelt::testing
