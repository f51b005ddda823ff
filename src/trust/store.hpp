// The OpenSSL side of the trust module, for the TLS configuration only.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace trust::detail {

// The store that every TLS configuration of the process shares: the
// system's trust store plus the extra anchors, read once (anchors added
// later are added to it). A new reference for the caller to free; null when
// OpenSSL cannot make one.
X509_STORE* shared_store();

// Adds the build's own extra anchors (the demo's authority; none in the
// product) and the anchors that tests added to a store.
void add_extra_anchors_to(X509_STORE* store);

// The name of the check behind an OpenSSL verification error.
std::string reason_name(int x509_error);

// Whether the text is an IPv4 or IPv6 address literal.
bool is_ip_address(std::string_view host);

}  // namespace trust::detail
