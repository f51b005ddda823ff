// The web view's load failures in the terms of the navigation-error page:
// each error domain and code of WebKitGTK and of the network libraries under
// it is mapped onto the URL and WebKit error codes that the page's hints and
// ignore rules are written in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelt::shell {

struct MappedError {
  std::string domain;
  int64_t code = 0;
};

// A load failure (the error's domain name and code); an error that the table
// does not name keeps its own domain and code.
MappedError map_load_error(std::string_view domain, int code);

// A server certificate refused during a load (its GTlsCertificateFlags).
MappedError map_tls_errors(unsigned flags);

// The description of a refused server certificate.
std::string tls_error_message(unsigned flags);

}  // namespace zelt::shell
