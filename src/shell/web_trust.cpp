/*
 * Connects WebKitGTK's certificate events to the program's own rules. A client-certificate
 * challenge reaches on_authenticate through the signal that attach_client_certificates connects,
 * and is answered with a session credential or without one. For a load refused by TLS, chain_der
 * turns the server's certificate and its issuers into DER, and the trust module decides whether
 * the host gets an exception.
 */
#include "shell/web_trust.hpp"

#include "client_cert/identity_store.hpp"
#include "trust/trust.hpp"

#include <openssl/crypto.h>

#include <string>
#include <vector>

namespace zelt::shell {
namespace {

gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer check) {
  if (webkit_authentication_request_get_scheme(request) !=
      WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED) {
    return FALSE;  // other challenges keep WebKit's own handling
  }
  const char* host = webkit_authentication_request_get_host(request);
  // WebKitGTK does not pass on the server's list of acceptable issuers, so
  // the store's preference order alone chooses.
  const auto identity = client_cert::identity_for_challenge(host ? host : "", std::nullopt,
                                                            reinterpret_cast<SigningCheck>(check));
  // TRUE with a null credential continues without a certificate; FALSE would hand the challenge
  // back to WebKit's own handling.
  if (!identity) {
    webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
  }
  std::string pem = client_cert::certificate_chain_pem(*identity) + client_cert::private_key_pem(*identity);
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
  // The text holds the private key, so it is wiped as soon as it has been parsed, on the failure
  // path too.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!certificate) {
    if (error) g_error_free(error);
    webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
  }
  WebKitCredential* credential = webkit_credential_new_for_certificate(certificate, WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
  g_object_unref(certificate);
  return TRUE;
}

std::vector<std::string> chain_der(GTlsCertificate* certificate) {
  std::vector<std::string> chain;
  // Leaf first, at most 16 entries. The issuers are borrowed from the certificate, so they are not
  // released here.
  for (GTlsCertificate* c = certificate; c && chain.size() < 16; c = g_tls_certificate_get_issuer(c)) {
    GByteArray* der = nullptr;
    g_object_get(c, "certificate", &der, nullptr);
    if (!der) break;
    chain.emplace_back(reinterpret_cast<const char*>(der->data), der->len);
    g_byte_array_unref(der);
  }
  return chain;
}

}  // namespace

void attach_client_certificates(WebKitWebView* view, SigningCheck can_sign) {
  g_signal_connect(view, "authenticate", G_CALLBACK(&on_authenticate), reinterpret_cast<gpointer>(can_sign));
}

bool accept_trust_exception(WebKitWebView* view, const char* uri, GTlsCertificate* certificate) {
  if (!uri || !certificate) return false;
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  if (!host || !trust::accept_web_view_exception(host, chain_der(certificate))) return false;
  // The exception must be in place before the load starts, or the same certificate would be
  // refused again.
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host);
  webkit_web_view_load_uri(view, uri);
  return true;
}

}  // namespace zelt::shell
