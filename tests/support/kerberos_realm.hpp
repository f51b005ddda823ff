// A Kerberos realm of the tests' own: MIT Kerberos's KDC on a free port of
// 127.0.0.1 with its database, configuration and keytabs in the test's
// folder, an HTTP service principal for each double that asks for Negotiate
// (one keytab holds their keys) and one user who can get a ticket.
//
// The configuration names the KDC by its address and turns off every DNS
// lookup the Kerberos library would make (KDC and realm discovery, host-name
// canonicalisation, reverse lookups), so nothing of it leaves the machine.
// Programs use the realm through KRB5_CONFIG, KRB5CCNAME and KRB5_KTNAME.
#pragma once

#include "support/child.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelt::testing {

class KerberosRealm {
 public:
  static constexpr const char* kRealm = "ZELT.TEST";
  static constexpr const char* kUser = "anna";

  // Creates the realm in dir (which must exist) with the principal
  // HTTP/<host> for each of service_hosts and starts its KDC; throws
  // std::runtime_error when that fails. Start it from the test's main thread.
  KerberosRealm(const std::filesystem::path& dir, const std::vector<std::string>& service_hosts);
  // Stops the KDC.
  ~KerberosRealm();
  KerberosRealm(const KerberosRealm&) = delete;
  KerberosRealm& operator=(const KerberosRealm&) = delete;

  // The krb5.conf of clients and services (KRB5_CONFIG).
  const std::filesystem::path& config() const { return m_config; }
  // The keys of every HTTP/<host> principal (KRB5_KTNAME of the doubles).
  const std::filesystem::path& service_keytab() const { return m_service_keytab; }

  // Gets the user's ticket-granting ticket from the KDC into a new file
  // cache and answers its name for KRB5CCNAME ("FILE:<path>").
  std::string ticket_cache(const std::string& name) const;
  // The name of a cache that holds no ticket.
  std::string empty_cache() const;

 private:
  std::filesystem::path m_dir;
  std::filesystem::path m_config;
  std::filesystem::path m_kdc_profile;
  std::filesystem::path m_service_keytab;
  std::filesystem::path m_user_keytab;
  std::unique_ptr<Child> m_kdc;
};

}  // namespace zelt::testing
