#include "keychain_tls/client_cert_resolver.hpp"

#include "client_cert/key_handle.hpp"
#include "error_log/error_log.hpp"
#include "keychain_tls/tls_native.hpp"
#include "trust/store.hpp"
#include "trust/trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

namespace keychain_tls {
namespace {

using client_cert::from_der;
using client_cert::to_der;
using client_cert::X509Ptr;

struct Candidate {
  KeyKind kind;
  SignatureScheme scheme;
};

constexpr std::array<Candidate, 6> kCandidates = {{
    {KeyKind::Rsa, {0x0804, "RSA_PSS_SHA256"}},
    {KeyKind::Rsa, {0x0805, "RSA_PSS_SHA384"}},
    {KeyKind::Rsa, {0x0401, "RSA_PKCS1_SHA256"}},
    {KeyKind::Rsa, {0x0501, "RSA_PKCS1_SHA384"}},
    {KeyKind::Ec256, {0x0403, "ECDSA_NISTP256_SHA256"}},
    {KeyKind::Ec384, {0x0503, "ECDSA_NISTP384_SHA384"}},
}};

// The same candidates as OpenSSL names them, in the same order. OpenSSL picks
// the first of its shared list that suits the key, and with the client's own
// list preferred that is the first candidate of the key's kind.
constexpr const char* kClientSigalgs =
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pkcs1_sha256:rsa_pkcs1_sha384:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384";

// The chain of an identity: its certificate, then the issuers that the
// system's store and the certificates stored with it lead to. The verdict of
// this walk does not matter; the server judges the chain.
std::vector<std::string> build_chain(const client_cert::Identity& identity) {
  std::vector<std::string> chain{identity.cert_der};
  const auto leaf = from_der(identity.cert_der);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(trust::detail::shared_store(),
                                                                 X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  if (!leaf || !store || !ctx || !untrusted) {
    ERR_clear_error();
    return chain;
  }
  for (const auto& der : identity.extra_der) {
    if (auto cert = from_der(der)) sk_X509_push(untrusted.get(), cert.release());
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) == 1) {
    X509_STORE_CTX_set_verify_cb(ctx.get(), [](int, X509_STORE_CTX*) { return 1; });
    X509_verify_cert(ctx.get());
    if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get())) {
      for (int i = 1; i < sk_X509_num(built); ++i) chain.push_back(to_der(sk_X509_value(built, i)));
    }
  }
  ERR_clear_error();
  return chain;
}

// The certificate request's acceptable issuers, as DER names.
std::vector<std::string> requested_issuers(SSL* ssl) {
  std::vector<std::string> issuers;
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl);
  for (int i = 0; names && i < sk_X509_NAME_num(names); ++i) {
    unsigned char* out = nullptr;
    const int len = i2d_X509_NAME(sk_X509_NAME_value(names, i), &out);
    if (len > 0) issuers.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  }
  return issuers;
}

// The signature schemes that the server's certificate request offers.
std::vector<uint16_t> offered_schemes(SSL* ssl) {
  std::vector<uint16_t> schemes;
  const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    unsigned char hash = 0;
    unsigned char sig = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &sig, &hash);
    schemes.push_back(static_cast<uint16_t>(hash << 8 | sig));
  }
  return schemes;
}

// OpenSSL's certificate callback: called when a server asks for a client
// certificate. Answering without setting one sends none.
int answer_certificate_request(SSL* ssl, void*) {
  // The certificate goes only to the organisation's own servers, and only once
  // their certificate has been accepted.
  const std::string host = hls::detail::expected_host(ssl);
  if (!trust::is_exempt_host(host) || SSL_get_verify_result(ssl) != X509_V_OK) return 1;

  const auto chosen = resolve(requested_issuers(ssl));
  if (!chosen) return 1;
  if (!choose_scheme(chosen->kind, offered_schemes(ssl))) return 1;

  const auto leaf = from_der(chosen->chain_der.front());
  if (!leaf || SSL_use_certificate(ssl, leaf.get()) != 1 ||
      SSL_use_PrivateKey(ssl, chosen->identity.key->pkey) != 1) {
    ERR_clear_error();
    SSL_certs_clear(ssl);
    return 1;
  }
  for (size_t i = 1; i < chosen->chain_der.size(); ++i) {
    if (auto cert = from_der(chosen->chain_der[i])) SSL_add1_chain_cert(ssl, cert.get());
  }
  ERR_clear_error();
  return 1;
}

}  // namespace

std::string_view kind_name(KeyKind kind) {
  switch (kind) {
    case KeyKind::Rsa:
      return "Rsa";
    case KeyKind::Ec256:
      return "Ec256";
    case KeyKind::Ec384:
      return "Ec384";
  }
  return "?";
}

std::optional<SignatureScheme> choose_scheme(KeyKind kind, const std::vector<uint16_t>& offered) {
  for (const auto& candidate : kCandidates) {
    if (candidate.kind != kind) continue;
    if (std::find(offered.begin(), offered.end(), candidate.scheme.code) != offered.end()) {
      return candidate.scheme;
    }
  }
  return std::nullopt;
}

std::optional<KeyKind> key_kind(const client_cert::Identity& identity) {
  if (!identity.key) return std::nullopt;
  EVP_PKEY* key = identity.key->pkey;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return KeyKind::Rsa;
    case EVP_PKEY_EC: {
      // Only the NIST prime curves of those sizes (secp256k1 is 256 bits too).
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) break;
      const std::string_view name(group, len);
      if (name == "prime256v1" || name == "P-256") return KeyKind::Ec256;
      if (name == "secp384r1" || name == "P-384") return KeyKind::Ec384;
      break;
    }
    default:
      break;
  }
  ERR_clear_error();
  return std::nullopt;
}

std::optional<CertifiedKey> resolve(const std::vector<std::string>& issuers) {
  auto identities = client_cert::find_identities(issuers.empty() ? std::nullopt
                                                                 : std::optional(issuers));
  if (identities.empty() && !issuers.empty()) identities = client_cert::find_identities(std::nullopt);
  for (auto& identity : identities) {
    std::string label = client_cert::subject_of(identity);
    if (identity.cert_der.empty() || !identity.key) continue;
    const auto kind = key_kind(identity);
    if (!kind) {
      error_log::report("shell", "mTLS: у сертификата " + label + " неподдерживаемый тип ключа");
      continue;
    }
    auto chain = build_chain(identity);
    return CertifiedKey{std::move(identity), std::move(label), *kind, std::move(chain)};
  }
  error_log::report("shell", "mTLS: сервер просит клиентский сертификат, подходящего нет");
  return std::nullopt;
}

std::string certificate_der(const client_cert::Identity& identity) { return identity.cert_der; }

void install(SSL_CTX* ctx) {
  SSL_CTX_set1_client_sigalgs_list(ctx, kClientSigalgs);
  // On a client this option only makes the shared signature algorithms follow
  // the client's own order rather than the server's.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_cert_cb(ctx, answer_certificate_request, nullptr);
  ERR_clear_error();
}

}  // namespace keychain_tls
