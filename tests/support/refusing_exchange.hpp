// The standalone calendar's Exchange reader pointed, for the life of the
// object, at a port of 127.0.0.1 that refuses every connection (bound, never
// listening) instead of the organisation's servers: the calendar answers
// its error at once and nothing asks DNS for the built-in hosts.
#pragma once

#include <cstdint>
#include <string>

namespace zelt::testing {

class RefusingExchange {
 public:
  // Throws std::runtime_error when no port can be bound.
  RefusingExchange();
  ~RefusingExchange();
  RefusingExchange(const RefusingExchange&) = delete;
  RefusingExchange& operator=(const RefusingExchange&) = delete;

  uint16_t port() const { return m_port; }

 private:
  int m_socket = -1;
  uint16_t m_port = 0;
};

}  // namespace zelt::testing
