// Host-address overrides: a few of the organisation's host names connect to
// fixed addresses without a DNS lookup, while TLS still checks the host's name.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace resolve {

using Table = std::map<std::string, boost::asio::ip::address>;

// Parses "host=ip" entries separated by ","; bad entries are skipped with a
// warning in the error log, a later entry for a host replaces an earlier one.
Table parse(std::string_view text);

// The process-wide table, built on first use from the built-in text.
const Table& overrides();

// The fixed endpoint (address, port 443) of a host in the table.
std::optional<boost::asio::ip::tcp::endpoint> lookup(std::string_view host);

// Registers every entry of the table with an HTTP client builder, which must
// offer resolve(host, endpoint); answers the builder.
template <class Builder>
Builder& apply(Builder& builder) {
  for (const auto& [host, address] : overrides()) {
    builder.resolve(host, boost::asio::ip::tcp::endpoint(address, 443));
  }
  return builder;
}

}  // namespace resolve
