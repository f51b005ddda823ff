/*
 * Holds a loopback TCP port that is bound but not listening and makes it the calendar's one
 * endpoint, so connections there are refused.
 */
#include "support/refusing_exchange.hpp"

#include "kimur_calendar_testing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace zelt::testing {

RefusingExchange::RefusingExchange() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The port is left zero, so bind lets the kernel pick a free one and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A throwing constructor gets no destructor call, so the socket is closed here.
    if (m_socket >= 0) ::close(m_socket);
    throw std::runtime_error("no loopback port to refuse connections on");
  }
  m_port = ntohs(address.sin_port);
  ::kimur::calendar::testing::use_endpoints(
      std::vector<std::string>{"https://127.0.0.1:" + std::to_string(m_port) + "/EWS/Exchange.asmx"});
}

// The endpoint is withdrawn while the socket still holds the port.
RefusingExchange::~RefusingExchange() {
  ::kimur::calendar::testing::use_endpoints(std::nullopt);
  ::close(m_socket);
}

}  // namespace zelt::testing
