// The client-certificate side of the TLS configuration: which identity of
// the store answers a server's certificate request, and with which
// signature scheme.
#pragma once

#include "client_cert/identity_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace keychain_tls {

// The key kinds that can sign a handshake.
enum class KeyKind { Rsa, Ec256, Ec384 };
std::string_view kind_name(KeyKind kind);

// A TLS signature scheme: its code point and its name.
struct SignatureScheme {
  uint16_t code;
  std::string_view name;
};

// The first candidate of the kind, in the fixed order below, that the server
// offers (the server's own order does not matter): RSA: RSA_PSS_SHA256,
// RSA_PSS_SHA384, RSA_PKCS1_SHA256, RSA_PKCS1_SHA384; P-256:
// ECDSA_NISTP256_SHA256; P-384: ECDSA_NISTP384_SHA384.
std::optional<SignatureScheme> choose_scheme(KeyKind kind, const std::vector<uint16_t>& offered);

// The kind of an identity's key; none for a missing key or another type.
std::optional<KeyKind> key_kind(const client_cert::Identity& identity);

// The identity chosen for a server, its kind and its chain (DER, the
// identity's certificate first, then its issuers as far as they are known).
struct CertifiedKey {
  client_cert::Identity identity;
  std::string label;
  KeyKind kind;
  std::vector<std::string> chain_der;
};

// Picks the identity for the server's acceptable issuers (DER names,
// possibly none): the best one whose key has a usable kind, searching all
// identities when the issuers match none. Writes the error-log records of
// skipped keys and of a request that nothing answers.
std::optional<CertifiedKey> resolve(const std::vector<std::string>& issuers);

// A certificate's DER bytes (empty when there are none).
std::string certificate_der(const client_cert::Identity& identity);

// Makes the context answer certificate requests from the identity store, for
// the organisation's hosts only and only after their certificate was verified.
void install(SSL_CTX* ctx);

}  // namespace keychain_tls
