// Server trust: the platform's chain verification (OpenSSL against the
// system trust store) plus this program's own rule for the organisation's
// hosts, shared by the TLS clients and the web views.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace trust {

enum class Verdict { Trusted, ValidityPeriodOnly, Untrusted };

// The result of one evaluation: the verdict and the names of the failed
// checks (sorted, without repeats; empty when trusted).
struct TrustOutcome {
  Verdict verdict = Verdict::Untrusted;
  std::vector<std::string> reasons;
};

// A certificate chain as a server presented it (DER, leaf first), with the
// failures that an earlier apply_exceptions accepted for this chain.
struct TrustObject {
  std::vector<std::string> chain_der;
  std::string host;
  std::vector<std::string> exceptions;
};

// The one check that the organisation's hosts may fail: a validity period
// longer than the platform allows for certificates under anchors other than
// its built-in roots. OpenSSL has no such check, so no evaluation here ever
// fails with it alone (see evaluate).
inline constexpr std::string_view kValidityPeriodCheck = "OtherTrustValidityPeriod";

// Whether the host is one of the organisation's domains or lies below one
// (byte-wise: "a.kimur.ru" yes, "xkimur.ru" no, an IP address never).
bool is_exempt_host(std::string_view host);

// Evaluates the chain for the host as a TLS server certificate: every check
// is run and every failure collected. Trusted when nothing failed (after the
// trust object's exceptions); ValidityPeriodOnly when the host is exempt and
// every failure is kValidityPeriodCheck; Untrusted otherwise.
TrustOutcome evaluate(const TrustObject& trust, std::string_view host);

// The same for a list of DER certificates, leaf first; entries that do not
// parse are skipped, and with none left the outcome is Untrusted.
TrustOutcome evaluate_der(const std::vector<std::string>& chain_der, std::string_view host);

// Records the acceptance of a host's certificate by the exception, the first
// time for each host in this process only.
void log_exception_once(std::string_view host, const std::vector<std::string>& reasons);

// Makes the trust object accept its current failures, then evaluates it
// again: true when it now passes.
bool apply_exceptions(TrustObject& trust);

// A web view's server-trust question for a host whose chain it refused:
// true when the chain passes every check under the build's own extra
// anchors (only the demo build has any: the web views know nothing of them),
// or when the host is the organisation's and the chain fails nothing but
// the validity-period limit (this acceptance is recorded once per host), so
// the page may load; false leaves the web view's own decision.
bool accept_web_view_exception(std::string_view host, const std::vector<std::string>& chain_der);

// Whether the chain (DER, leaf first) passes every check for the host under
// the build's own extra anchors alone; always false in the product, which
// has none.
bool trusted_by_built_in_anchors(std::string_view host, const std::vector<std::string>& chain_der);

// Reads the system's trust store into the store that the TLS
// configurations share, if no one has yet; start_preparing_store does it on
// a thread of its own, once per process, so that the program's first
// connection does not wait for it.
void prepare_store();
void start_preparing_store();

// Tests only: trusts the certificates of a PEM file as extra anchors, in this
// process, for every configuration and evaluation made afterwards. The
// product never calls it; nothing outside the process can reach it.
void add_test_anchors(const std::filesystem::path& pem_file);

}  // namespace trust
