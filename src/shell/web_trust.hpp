// Certificates in the web views: client-certificate requests answered from
// the identity store, and the organisation's server-trust exception.
#pragma once

#include <webkit2/webkit2.h>

namespace zelt::shell {

// Answers the web view's client-certificate requests from the identity store,
// offering an identity only when the signing check allows it.
using SigningCheck = bool (*)(const char* identity_file, const char* server);
void attach_client_certificates(WebKitWebView* view, SigningCheck can_sign);

// For a load refused by TLS: when the organisation's trust rule accepts the
// server's chain, allows that certificate for the host and reloads; true then.
bool accept_trust_exception(WebKitWebView* view, const char* uri, GTlsCertificate* certificate);

}  // namespace zelt::shell
