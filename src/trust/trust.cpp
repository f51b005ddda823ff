/*
 * Judges server certificate chains with OpenSSL and turns the result into named reasons and a
 * verdict. A chain goes from DER through parse_chain to failed_checks, which lists every failed
 * check; evaluate then takes away the exceptions already granted and decides what the rest means
 * for the host. Web views enter through accept_web_view_exception, which adds the rule for the
 * organisation's hosts. The anchors behind it all live in one shared store, built on first use and
 * guarded by g_anchor_mutex together with the test anchors.
 */
#include "trust/trust.hpp"

#include "base/settings.hpp"
#include "error_log/error_log.hpp"
#include "trust/store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace trust {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::mutex g_anchor_mutex;
std::vector<std::string> g_test_anchors;  // DER, guarded by g_anchor_mutex
// The store that every TLS configuration of the process shares, once built;
// guarded by g_anchor_mutex, so that anchors added later reach it too.
X509_STORE* g_shared_store = nullptr;

std::mutex g_logged_mutex;
std::set<std::string, std::less<>> g_logged_exceptions;  // guarded by g_logged_mutex

X509Ptr parse_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past what it has read, which makes the length check below possible: 904 bytes
  // holding a 900-byte certificate leave p 4 bytes short of the end, and the entry is refused.
  // Errors stay in OpenSSL's queue for the callers to clear.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Trailing bytes after the certificate mean the entry is not one certificate.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return X509Ptr(cert);
}

// Every failed check of one verification, collected by the callback below.
struct Failures {
  std::set<std::string> names;
};

// OpenSSL also calls this for checks that pass, with ok set. The names go into a set, so an
// expired leaf and an expired intermediate give a single "ValidityPeriod".
int collect_failure(int ok, X509_STORE_CTX* ctx) {
  if (!ok) {
    auto* failures = static_cast<Failures*>(X509_STORE_CTX_get_app_data(ctx));
    if (failures) failures->names.insert(detail::reason_name(X509_STORE_CTX_get_error(ctx)));
  }
  // Go on after every failure, so that all of them are known.
  return 1;
}

// Every check that the chain fails as a TLS server certificate for the host,
// verified against the store (which this call frees).
std::vector<std::string> failed_checks(const std::vector<X509Ptr>& certs, std::string_view host,
                                       X509_STORE* anchors) {
  // Ownership is taken before anything can fail, so the early returns free the store too. The
  // context is declared after it and is therefore destroyed first.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(anchors, X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  // Only the stack itself is freed; the certificates in it still belong to certs.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
  if (!store || !ctx || !untrusted) return {"Internal"};
  // certs[0] is the server's own certificate and the rest are only candidates for building the
  // path, not anchors. The list must not be empty, which the callers check first.
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certs[0].get(), untrusted.get()) != 1) {
    return {"Internal"};
  }
  // The same purpose and name checks as a TLS client's own verification.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  const std::string name(host);
  // An address is matched against the certificate's IP entries and a name against its host names.
  // With an empty host neither is set, so no name check takes place.
  if (detail::is_ip_address(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else if (!name.empty()) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  Failures failures;
  X509_STORE_CTX_set_app_data(ctx.get(), &failures);
  X509_STORE_CTX_set_verify_cb(ctx.get(), collect_failure);
  const int verified = X509_verify_cert(ctx.get());
  // Because the callback overrides each failure, X509_verify_cert can report success for a bad
  // chain; the collected names are the real result. A failure that never reached the callback is
  // added here, since an empty list would count as a pass.
  if (verified <= 0 && failures.names.empty()) {
    failures.names.insert(detail::reason_name(X509_STORE_CTX_get_error(ctx.get())));
  }
  // The error queue belongs to the thread, and entries left in it could be taken for errors of a
  // later TLS call.
  ERR_clear_error();
  return {failures.names.begin(), failures.names.end()};
}

std::vector<X509Ptr> parse_chain(const std::vector<std::string>& chain_der) {
  std::vector<X509Ptr> certs;
  for (const auto& der : chain_der) {
    // An entry that does not parse is left out, so the result can be shorter than the input or
    // empty; evaluate and trusted_by_built_in_anchors both refuse an empty one.
    if (auto cert = parse_der(der)) certs.push_back(std::move(cert));
  }
  ERR_clear_error();
  return certs;
}

// The authorities that this build trusts besides the system's store, parsed
// once: none in the product.
const std::vector<X509Ptr>& built_in_anchors() {
  // The first caller builds the list and concurrent callers wait for it. It is never freed, so a
  // detached thread can still use it while the process exits.
  static const auto* anchors = [] {
    auto* list = new std::vector<X509Ptr>;
    const auto pem = zelt::settings::kExtraTrustAnchorsPem;
    if (pem.empty()) return list;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 BIO_free);
    // The end of the text also ends the loop as a read error, hence the clearing below.
    while (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
      list->emplace_back(cert);
    }
    ERR_clear_error();
    return list;
  }();
  return *anchors;
}

void add_built_in_anchors_to(X509_STORE* store) {
  for (const auto& cert : built_in_anchors()) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
}

void add_test_anchors_to(X509_STORE* store, const std::vector<std::string>& ders) {
  for (const auto& der : ders) {
    // The store takes its own reference, so the parsed certificate can be released right after.
    if (auto cert = parse_der(der)) X509_STORE_add_cert(store, cert.get());
  }
  ERR_clear_error();
}

}  // namespace

namespace detail {

void add_extra_anchors_to(X509_STORE* store) {
  add_built_in_anchors_to(store);
  std::lock_guard lock(g_anchor_mutex);
  add_test_anchors_to(store, g_test_anchors);
}

X509_STORE* shared_store() {
  std::lock_guard lock(g_anchor_mutex);
  if (!g_shared_store) {
    // Reading the system's bundle of authorities takes tens of
    // milliseconds; the lock makes a second caller wait for the first one's
    // store instead of reading it again.
    X509_STORE* store = X509_STORE_new();
    // The failure is not remembered: the next call tries again.
    if (!store) return nullptr;
    X509_STORE_set_default_paths(store);
    ERR_clear_error();
    // add_extra_anchors_to cannot be used here: it locks g_anchor_mutex, which this function
    // already holds and which is not recursive.
    add_built_in_anchors_to(store);
    add_test_anchors_to(store, g_test_anchors);
    g_shared_store = store;
  }
  // The global keeps its own reference, so a caller freeing the returned one does not destroy the
  // store.
  X509_STORE_up_ref(g_shared_store);
  return g_shared_store;
}

// Several OpenSSL errors share one name. evaluate compares these names as text with the exceptions
// and with kValidityPeriodCheck, so changing a name or moving an error to another group changes
// what can be excused.
std::string reason_name(int error) {
  switch (error) {
    case X509_V_OK:
      return "Ok";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return "ValidityPeriod";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return "AnchorTrusted";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "SSLHostname";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return "CertificateSignature";
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return "BasicConstraints";
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return "KeyUsage";
    case X509_V_ERR_INVALID_PURPOSE:
      return "ExtendedKeyUsage";
    case X509_V_ERR_CERT_REVOKED:
      return "Revocation";
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return "WeakKeySize";
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return "WeakSignature";
    default:
      return X509_verify_cert_error_string(error);
  }
}

bool is_ip_address(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not guarantee. The buffer has the 16
  // bytes of an IPv6 address.
  const std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace detail

bool is_exempt_host(std::string_view host) {
  for (const std::string_view domain : zelt::settings::kOrganisationDomains) {
    if (host == domain) return true;
    // The dot keeps lookalike names out. For the domain "corp.test" (9 characters),
    // "mail.corp.test" has 14, and index 14 - 9 - 1 = 4 is the dot; in "mycorp.test" index 1 is
    // "y", so it does not match. The size test keeps the index from going below 0.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

TrustOutcome evaluate(const TrustObject& trust, std::string_view host) {
  const std::vector<X509Ptr> certs = parse_chain(trust.chain_der);
  // Untrusted without reasons means that there was nothing to verify; apply_exceptions relies on
  // this to give up.
  if (certs.empty()) return {Verdict::Untrusted, {}};

  std::vector<std::string> reasons;
  // The object's own host, when set, is the name checked against the certificate, while the
  // exemption below goes by the host argument.
  for (auto& name : failed_checks(certs, trust.host.empty() ? host : trust.host, detail::shared_store())) {
    if (std::find(trust.exceptions.begin(), trust.exceptions.end(), name) == trust.exceptions.end()) {
      reasons.push_back(std::move(name));
    }
  }
  if (reasons.empty()) return {Verdict::Trusted, {}};
  const bool validity_only = std::all_of(reasons.begin(), reasons.end(),
                                         [](const std::string& r) { return r == kValidityPeriodCheck; });
  // A separate verdict rather than Trusted: the caller still has to decide whether to grant the
  // exception. One further reason, such as "SSLHostname", makes the chain Untrusted even for an
  // exempt host.
  if (is_exempt_host(host) && validity_only) return {Verdict::ValidityPeriodOnly, std::move(reasons)};
  return {Verdict::Untrusted, std::move(reasons)};
}

TrustOutcome evaluate_der(const std::vector<std::string>& chain_der, std::string_view host) {
  return evaluate(TrustObject{chain_der, std::string(host), {}}, host);
}

void log_exception_once(std::string_view host, const std::vector<std::string>& reasons) {
  {
    std::lock_guard lock(g_logged_mutex);
    // The host alone is the key, so a later exception for it is not logged even if the reasons
    // differ. The lock is released before the report is written.
    if (!g_logged_exceptions.emplace(host).second) return;
  }
  std::string joined;
  for (const auto& reason : reasons) {
    if (!joined.empty()) joined += ", ";
    joined += reason;
  }
  error_log::report("shell",
                    std::string(host) + ": сертификат сервера принят по исключению (" + joined + ")");
}

bool apply_exceptions(TrustObject& trust) {
  const TrustOutcome current = evaluate(trust, trust.host);
  if (current.verdict == Verdict::Trusted) return true;
  if (current.reasons.empty()) return false;
  // Whatever still fails is excused, without a look at the host or the kind of failure, so the
  // caller must have made that decision before. With "ValidityPeriod" as the only reason, the
  // second evaluation finds nothing left and returns Trusted.
  trust.exceptions.insert(trust.exceptions.end(), current.reasons.begin(), current.reasons.end());
  return evaluate(trust, trust.host).verdict == Verdict::Trusted;
}

bool accept_web_view_exception(std::string_view host, const std::vector<std::string>& chain_der) {
  // A chain that leads to a built-in authority is accepted for any host and without a log entry;
  // the organisation's rule is asked only after that.
  if (trusted_by_built_in_anchors(host, chain_der)) return true;
  if (!is_exempt_host(host)) return false;
  TrustObject object{chain_der, std::string(host), {}};
  const TrustOutcome outcome = evaluate(object, host);
  if (outcome.verdict != Verdict::ValidityPeriodOnly) return false;
  log_exception_once(host, outcome.reasons);
  apply_exceptions(object);
  return true;
}

bool trusted_by_built_in_anchors(std::string_view host, const std::vector<std::string>& chain_der) {
  if (built_in_anchors().empty()) return false;
  const std::vector<X509Ptr> certs = parse_chain(chain_der);
  if (certs.empty()) return false;
  // A fresh store with the built-in authorities alone, so that the system's authorities and the
  // test anchors cannot make the chain pass. failed_checks frees it.
  X509_STORE* anchors = X509_STORE_new();
  if (!anchors) return false;
  add_built_in_anchors_to(anchors);
  return failed_checks(certs, host, anchors).empty();
}

void add_test_anchors(const std::filesystem::path& pem_file) {
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(pem_file.c_str(), "rbe"), fclose);
  if (!file) return;
  std::vector<std::string> ders;
  while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
    unsigned char* out = nullptr;
    // With a null pointer i2d_X509 allocates the buffer itself, which is why it is freed with
    // OPENSSL_free.
    const int len = i2d_X509(cert, &out);
    if (len > 0) ders.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
    X509_free(cert);
  }
  ERR_clear_error();
  // The list and the live store change under one lock: a store built earlier gets the anchors
  // here, and one built later reads them from the list.
  std::lock_guard lock(g_anchor_mutex);
  g_test_anchors.insert(g_test_anchors.end(), ders.begin(), ders.end());
  if (g_shared_store) add_test_anchors_to(g_shared_store, ders);
}

void prepare_store() {
  // The call is made for its side effect of building the store; only the extra reference is given
  // back.
  if (X509_STORE* store = detail::shared_store()) X509_STORE_free(store);
}

void start_preparing_store() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      // A connection that comes while the thread is still reading waits on g_anchor_mutex and then
      // shares the finished store.
      std::thread(prepare_store).detach();
    } catch (const std::system_error&) {
      // Without a thread the first connection reads the store itself.
    }
  });
}

}  // namespace trust
