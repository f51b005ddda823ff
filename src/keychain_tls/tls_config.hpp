// The one TLS client configuration of the program: every TLS connection the
// client opens itself (the service's HTTP clients, the signalling WebSocket)
// is built from it.
#pragma once

#include "base/result.hpp"

#include <memory>

namespace hls {

namespace detail {
struct TlsContext;
}

// A built configuration: TLS 1.3 and 1.2, server certificates verified by the
// platform's trust store plus the program's own rules, and, when asked for,
// client certificates from the identity store. Cheap to copy (shared).
class TlsConfig {
 public:
  explicit TlsConfig(std::shared_ptr<detail::TlsContext> context) : m_context(std::move(context)) {}

  bool client_certs() const;
  const std::shared_ptr<detail::TlsContext>& context() const { return m_context; }

 private:
  std::shared_ptr<detail::TlsContext> m_context;
};

// Builds a new configuration, with or without client certificates; fails
// only with the TLS library's own configuration error.
zelt::result<TlsConfig> tls_config(bool client_certs);

// A configuration with the TLS library's own defaults: the system's trust
// store without the program's rules, and no client certificate. This is the
// fallback of clients whose own configuration could not be built.
zelt::result<TlsConfig> default_tls_config();

}  // namespace hls
