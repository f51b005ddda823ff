// Certificates for tests: a certificate authority made in the test, and
// server or client certificates issued by it, as PEM and DER texts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelt::testing {

enum class KeyType { Rsa2048, P256, P384, P521, Ed25519 };

struct CertOptions {
  std::string common_name;
  std::vector<std::string> dns;  // subjectAltName DNS names
  std::vector<std::string> ips;  // subjectAltName addresses
  long not_before = -3600;       // seconds from now
  long not_after = 30L * 86400;  // seconds from now
  KeyType key = KeyType::P256;
  bool client = false;           // clientAuth instead of serverAuth
};

struct Issued {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name, KeyType key = KeyType::P256);
  // A CA issued by this one.
  TestCa intermediate(const std::string& name) const;

  Issued issue(const CertOptions& options) const;

  const std::string& cert_pem() const;
  const std::string& cert_der() const;
  // The DER of the CA's subject name (what a server lists as an acceptable issuer).
  std::string subject_der() const;

  struct Impl;

 private:
  explicit TestCa(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
  std::shared_ptr<Impl> m_impl;
};

// Writes a file readable by its owner only.
void write_private_file(const std::filesystem::path& file, const std::string& bytes);

// A PKCS#12 file of a certificate and key, with extra certificates, protected
// by the password (none when empty).
std::string make_pkcs12(const Issued& identity, const std::vector<std::string>& extra_pem = {},
                        const std::string& password = "");

}  // namespace zelt::testing
