// The HTTPS side of the calendar reader: SOAP requests to the Exchange
// endpoints over one libcurl handle per reading, so that its requests share
// connections and cookies and nothing outlives it.
#pragma once

#include "client_cert/identity_chooser.h"

#include <memory>
#include <optional>
#include <string>

namespace kimur::calendar {

// The host of a URL (without brackets for an IPv6 address); none when the
// URL has none.
std::optional<std::string> host_of(const std::string& url);

// What came back for one request.
struct Outcome {
  long status = 0;                       // the HTTP status, 0 when no response came
  std::string body;                      // the response body
  std::optional<std::string> error;      // the transport error, in words
  bool connection_lost = false;          // the connection went away before the answer
};

class EwsSession {
 public:
  // identity: the chooser asked when a server requests a client certificate
  // (may be null: then no certificate is sent).
  explicit EwsSession(kimur_identity_callback identity);
  ~EwsSession();
  EwsSession(const EwsSession&) = delete;
  EwsSession& operator=(const EwsSession&) = delete;

  // POSTs the SOAP text to the endpoint and waits for the whole answer.
  // Server certificates are always verified (the system's trust store and the
  // build's extra anchors), for the endpoint's own name; a client certificate
  // goes only to that verified server; Negotiate is the only authentication.
  // Redirects are not followed.
  Outcome post(const std::string& endpoint, const std::string& soap);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kimur::calendar
