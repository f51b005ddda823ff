// Certificates in the web views: client-certificate requests answered from
// the identity store, and the organisation's server-trust exception.
#pragma once

#include <webkit2/webkit2.h>

namespace zelt::shell {

// Answers the web view's client-certificate requests from the identity store.
void attach_client_certificates(WebKitWebView* view);

// For a load refused by TLS: when the organisation's trust rule accepts the
// server's chain, allows that certificate for the host and reloads; true then.
bool accept_trust_exception(WebKitWebView* view, const char* uri, GTlsCertificate* certificate);

}  // namespace zelt::shell
