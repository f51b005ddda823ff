/*
 * Runs a server for one client at a time on a Unix stream socket, in a thread of its own, with one
 * JSON message per line. serve accepts a connection and serve_client reads it to its end before
 * the next is accepted; the first line is judged as the hello and later lines go to the answerer.
 * Test threads share the records and flags with it under m_mutex, interrupt its polls through the
 * m_wake pipe, and are woken in wait_until by m_changed.
 */
#include "support/portal_double.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zelt::testing {
using nlohmann::json;

PortalDouble::PortalDouble(std::filesystem::path dir, std::string token)
    : m_dir(std::move(dir)), m_token(std::move(token)) {
  {
    std::ofstream out(m_dir / "zelt-link.token");
    // The client has to trim the file's text, since the hello is compared with the bare token,
    // without these spaces and the line feed.
    out << "  " << m_token << "\n";
  }
  std::filesystem::permissions(m_dir / "zelt-link.token", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
  m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (m_dir / "zelt.sock").string();
  // sun_path is a fixed array that must also hold the terminating zero, so a path of exactly its
  // size is refused as well. On Linux it has 108 bytes, which leaves 107 for the path.
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 4) != 0) {
    throw std::runtime_error("portal double cannot listen");
  }
  if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because serve polls both the listening socket and the wake pipe from its first
  // step.
  m_thread = std::thread([this] { serve(); });
}

PortalDouble::~PortalDouble() {
  close();
  ::close(m_wake[0]);
  ::close(m_wake[1]);
}

void PortalDouble::close() {
  {
    std::lock_guard lock(m_mutex);
    // Makes a second call do nothing, so the destructor may follow an explicit close without
    // closing the listening socket twice.
    if (m_closing) return;
    m_closing = true;
  }
  (void)::write(m_wake[1], "x", 1);
  // The mutex is already released here: the thread has to take it to see m_closing, and a join
  // under the lock would never return.
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listen);
  std::error_code ec;
  std::filesystem::remove(m_dir / "zelt.sock", ec);
}

void PortalDouble::set_answerer(Answerer answerer) {
  std::lock_guard lock(m_mutex);
  m_answerer = std::move(answerer);
}

bool PortalDouble::send_line(const std::string& line) {
  std::lock_guard lock(m_mutex);
  if (m_client < 0) return false;
  const std::string text = line + "\n";
  // MSG_NOSIGNAL turns a client that has gone into a false result instead of a SIGPIPE that would
  // end the test process. The lock held meanwhile keeps serve_client from closing the descriptor
  // and keeps lines from two threads apart.
  return ::send(m_client, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

void PortalDouble::drop() {
  {
    std::lock_guard lock(m_mutex);
    m_drop = true;
  }
  (void)::write(m_wake[1], "d", 1);
}

std::vector<json> PortalDouble::requests() {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::vector<json> PortalDouble::hellos() {
  std::lock_guard lock(m_mutex);
  return m_hellos;
}

std::vector<std::string> PortalDouble::hello_lines() {
  std::lock_guard lock(m_mutex);
  return m_hello_lines;
}

int PortalDouble::connections() {
  std::lock_guard lock(m_mutex);
  return m_connections;
}

bool PortalDouble::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Runs without m_mutex, so the condition may call requests, hellos and the other getters that
    // lock. A change that falls between this check and the wait is noticed after 20 ms at the
    // latest.
    if (condition()) return true;
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return condition();
}

void PortalDouble::serve() {
  for (;;) {
    pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char c;
      (void)::read(m_wake[0], &c, 1);
      std::lock_guard lock(m_mutex);
      if (m_closing) return;
      // With no connection open a drop has nothing to close; clearing the flag keeps it from
      // cutting off the next client.
      m_drop = false;
      continue;
    }
    const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve_client(client);
    {
      std::lock_guard lock(m_mutex);
      if (m_closing) return;
    }
  }
}

// One connection at a time, like the portal's own link.
void PortalDouble::serve_client(int fd) {
  {
    std::lock_guard lock(m_mutex);
    m_client = fd;
    ++m_connections;
  }
  m_changed.notify_all();
  std::string buffer;
  bool greeted = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char c;
      (void)::read(m_wake[0], &c, 1);
      std::lock_guard lock(m_mutex);
      if (m_closing || m_drop) {
        m_drop = false;
        break;
      }
      continue;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    bool close_now = false;
    // One read may bring several lines or part of one. From "a\nb\nc" the loop handles a and b and
    // leaves c in the buffer for the next read to complete.
    for (size_t at = buffer.find('\n'); at != std::string::npos; at = buffer.find('\n')) {
      const std::string line = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      // With exceptions off, a line that is not JSON gives a discarded value. It is recorded all
      // the same, and as a hello it is refused because it is not an object.
      const auto message = json::parse(line, nullptr, false);
      std::optional<json> answer;
      {
        std::lock_guard lock(m_mutex);
        if (!greeted) {
          m_hellos.push_back(message);
          m_hello_lines.push_back(line);
          // The portal refuses a client that does not know the token.
          greeted = message.is_object() && message.value("type", "") == "hello" &&
                    message.value("token", "") == m_token && message.value("version", "") != "";
          if (!greeted) close_now = true;
        } else {
          m_requests.push_back(message);
          // The answerer runs with m_mutex held, so it must not call send_line, requests or
          // another method that locks; the mutex is not recursive.
          if (m_answerer) answer = m_answerer(message);
        }
      }
      m_changed.notify_all();
      if (close_now) break;
      if (answer) send_line(answer->dump());
    }
    if (close_now) break;
  }
  {
    std::lock_guard lock(m_mutex);
    // Cleared before the descriptor is closed, so that send_line cannot write to a number the
    // system has since given to another file.
    m_client = -1;
  }
  ::close(fd);
  m_changed.notify_all();
}

}  // namespace zelt::testing
