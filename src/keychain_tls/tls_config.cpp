/*
 * Builds the client TLS contexts and decides which server certificates they accept. build sets the
 * protocol range, the shared store and, for tls_config, the program's own verifier;
 * default_tls_config leaves OpenSSL's verification in place. The host ties the steps together:
 * prepare_connection must store it in the connection's verify parameters before the handshake, and
 * expected_host reads it back while verify_server_cert runs. The verdict left in the connection is
 * what verification_failure later reports.
 */
#include "keychain_tls/tls_config.hpp"

#include "keychain_tls/client_cert_resolver.hpp"
#include "keychain_tls/tls_native.hpp"
#include "trust/store.hpp"
#include "trust/trust.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace hls {
namespace detail {
namespace {

std::vector<std::string> presented_chain(X509_STORE_CTX* store_ctx) {
  std::vector<std::string> ders;
  const auto add = [&](X509* cert) {
    unsigned char* out = nullptr;
    // Given a null output pointer, OpenSSL allocates the buffer, so it has to be freed once the
    // bytes are copied.
    const int len = i2d_X509(cert, &out);
    if (len > 0) ders.emplace_back(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (leaf) add(leaf);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    // The server's list normally holds the leaf too; it was added first, so the same object or an
    // equal copy is skipped.
    if (cert != leaf && (!leaf || X509_cmp(cert, leaf) != 0)) add(cert);
  }
  return ders;
}

// The server-certificate verifier: the platform's verification first; for the
// organisation's hosts a refused chain gets a second, complete evaluation,
// and a chain whose only failure is the validity-period limit is accepted.
int verify_server_cert(X509_STORE_CTX* store_ctx, void*) {
  if (X509_verify_cert(store_ctx) > 0) return 1;

  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 0;
  const std::string host = expected_host(ssl);
  if (!trust::is_exempt_host(host)) return 0;

  // Kept so that a refusal still reports the platform's original reason after the second
  // evaluation.
  const int refusal = X509_STORE_CTX_get_error(store_ctx);
  const auto outcome = trust::evaluate_der(presented_chain(store_ctx), host);
  if (outcome.verdict != trust::Verdict::ValidityPeriodOnly) {
    X509_STORE_CTX_set_error(store_ctx, refusal);
    return 0;
  }
  trust::log_exception_once(host, outcome.reasons);
  // Returning 1 is not enough: OpenSSL copies this error into the connection's verify result, and
  // the client-certificate callback sends a certificate only when that result is X509_V_OK.
  X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
  return 1;
}

}  // namespace

TlsContext::TlsContext(bool with_client_certs)
    : ssl(boost::asio::ssl::context::tls_client), client_certs(with_client_certs) {}

bool prepare_connection(SSL* ssl, std::string_view host) {
  const std::string name(host);
  // An address goes without a server name, which TLS defines for host names only, and is matched
  // against the certificate's IP entries.
  if (trust::detail::is_ip_address(name)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

std::string expected_host(SSL* ssl) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!param) return {};
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  // Unlike the borrowed host above, this string belongs to the caller and must be freed.
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    std::string text = ip;
    OPENSSL_free(ip);
    return text;
  }
  return {};
}

std::string verification_failure(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace detail

namespace {

zelt::result<TlsConfig> build(bool client_certs, bool own_rules) {
  try {
    auto context = std::make_shared<detail::TlsContext>(client_certs);
    SSL_CTX* ctx = context->ssl.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
      throw std::runtime_error("TLS 1.2–1.3 недоступны");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Every configuration shares the one store of trusted authorities,
    // which is read from the system once per process.
    X509_STORE* store = trust::detail::shared_store();
    if (!store) throw std::runtime_error("нет хранилища сертификатов");
    // The context takes over the store reference, so it is not released here.
    SSL_CTX_set_cert_store(ctx, store);
    if (own_rules) {
      // This replaces OpenSSL's whole chain check, which is why verify_server_cert calls
      // X509_verify_cert itself.
      SSL_CTX_set_cert_verify_callback(ctx, detail::verify_server_cert, nullptr);
      if (client_certs) keychain_tls::install(ctx);
    }
    ERR_clear_error();
    return TlsConfig(std::move(context));
  } catch (const std::exception& e) {
    ERR_clear_error();
    return zelt::fail(std::string("TLS: ") + e.what());
  }
}

}  // namespace

// A moved-from configuration has no context and answers false.
bool TlsConfig::client_certs() const { return m_context && m_context->client_certs; }

zelt::result<TlsConfig> tls_config(bool client_certs) { return build(client_certs, true); }

zelt::result<TlsConfig> default_tls_config() { return build(false, false); }

}  // namespace hls
