/*
 * Builds a throwaway realm by running the system's Kerberos tools as child processes. The
 * constructor writes the two configuration files, creates the database, adds the principals,
 * exports their keys and then starts the KDC. The files come first because the tools find
 * everything through them, and they are written again once a port is chosen. ticket_cache later
 * logs the user in with the exported key, which needs the running KDC.
 */
#include "support/kerberos_realm.hpp"

#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <thread>

namespace zelt::testing {
namespace {

using namespace std::chrono_literals;

// A port of 127.0.0.1 free for both TCP and UDP just now (the KDC listens on
// both); 0 when none was found.
uint16_t free_port() {
  // The kernel picks the TCP port, but the same number may be in use on UDP; a new pair of sockets
  // then gets another pick.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    // The order of the chain matters: binding to port 0 lets the kernel choose, getsockname writes
    // the choice into `address`, and the UDP bind reuses it. If TCP gets 40123, UDP must get 40123
    // too.
    if (tcp >= 0 && udp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(tcp, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      port = ntohs(address.sin_port);
    }
    // Nothing reserves the port after this, which is why the constructor is ready to try several.
    if (tcp >= 0) ::close(tcp);
    if (udp >= 0) ::close(udp);
    if (port != 0) return port;
  }
  return 0;
}

// A completed TCP connect is taken as the sign that the KDC listens; no request is sent.
bool accepts_connections(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Runs one of Kerberos's tools to its end; throws with its output when it fails.
void run_tool(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env) {
  ChildOptions options{program, args, env, Stderr::Pipe};
  // The tool's standard output joins its standard error, so the exception's text carries both.
  options.stdout_with_stderr = true;
  Child tool(options);
  const auto status = tool.wait(20s);
  // An empty status, meaning no end within 20 seconds, also differs from 0, so a timeout throws as
  // well.
  if (status != 0) {
    throw std::runtime_error(program + " failed (" + (status ? std::to_string(*status) : "timed out") + "): " +
                             tool.stderr_text());
  }
}

}  // namespace

KerberosRealm::KerberosRealm(const std::filesystem::path& dir, const std::vector<std::string>& service_hosts)
    : m_dir(dir),
      m_config(dir / "krb5.conf"),
      m_kdc_profile(dir / "kdc.conf"),
      m_service_keytab(dir / "http.keytab"),
      m_user_keytab(dir / "user.keytab") {
  const std::string realm = kRealm;
  // The server-side tools need both files; kinit in ticket_cache is a client and gets KRB5_CONFIG
  // alone.
  const auto tools_env = [this] {
    return std::map<std::string, std::string>{{"KRB5_CONFIG", m_config.string()},
                                              {"KRB5_KDC_PROFILE", m_kdc_profile.string()}};
  };
  // Writes both configurations for a KDC on the port.
  const auto configure = [&](uint16_t port) {
    const std::string kdc = "127.0.0.1:" + std::to_string(port);
    std::string mapping;
    // With DNS lookups off, this table ties a host to the realm: the host `a.test` adds the line
    // `a.test = ZELT.TEST`.
    for (const auto& host : service_hosts) mapping += "  " + host + " = " + realm + "\n";
    write_file(m_config, "[libdefaults]\n"
                         "  default_realm = " + realm + "\n"
                         "  dns_lookup_kdc = false\n"
                         "  dns_lookup_realm = false\n"
                         "  dns_canonicalize_hostname = false\n"
                         "  rdns = false\n"
                         "[realms]\n"
                         "  " + realm + " = {\n"
                         "    kdc = " + kdc + "\n"
                         "  }\n"
                         "[domain_realm]\n" + mapping +
                         "[logging]\n"
                         "  default = FILE:" + (m_dir / "krb5.log").string() + "\n");
    write_file(m_kdc_profile, "[kdcdefaults]\n"
                              "  kdc_listen = " + kdc + "\n"
                              "  kdc_tcp_listen = " + kdc + "\n"
                              "[realms]\n"
                              "  " + realm + " = {\n"
                              "    database_name = " + (m_dir / "principal").string() + "\n"
                              "    key_stash_file = " + (m_dir / "stash").string() + "\n"
                              "    acl_file = " + (m_dir / "kadm5.acl").string() + "\n"
                              "  }\n"
                              "[logging]\n"
                              "  kdc = FILE:" + (m_dir / "kdc.log").string() + "\n"
                              "  default = FILE:" + (m_dir / "krb5.log").string() + "\n");
  };

  // The database and its principals need no KDC yet; the port is only
  // written into the files.
  configure(0);
  // -s stashes the master key in a file, so that the KDC and kadmin.local can open the database
  // without asking for the password.
  run_tool("/usr/sbin/kdb5_util", {"create", "-s", "-r", realm, "-P", "zelt-test-master"}, tools_env());
  // The query is a single argument that kadmin.local splits into words itself, so the hosts and
  // paths put into it must not contain spaces.
  const auto admin = [&](const std::string& query) {
    run_tool("/usr/sbin/kadmin.local", {"-r", realm, "-q", query}, tools_env());
  };
  for (const auto& host : service_hosts) {
    // -randkey gives the principal a random key instead of a password. ktadd then makes a fresh
    // key and writes it to the keytab, so it has to follow addprinc, and a later ktadd for the
    // same principal would make the exported key outdated.
    admin("addprinc -randkey HTTP/" + host);
    admin("ktadd -k " + m_service_keytab.string() + " HTTP/" + host);
  }
  admin(std::string("addprinc -randkey ") + kUser);
  admin("ktadd -k " + m_user_keytab.string() + " " + kUser);

  // A port found free can be taken by someone else before the KDC binds it:
  // then the KDC ends at once and another port is tried.
  for (int attempt = 0; attempt < 5 && !m_kdc; ++attempt) {
    const uint16_t port = free_port();
    if (port == 0) break;
    // The KDC reads its listening address from these files and clients read the same address to
    // find it, so they are rewritten before each start.
    configure(port);
    // -n keeps the KDC in the foreground. If it went to the background, the process watched here
    // would end at once and look like a failed start.
    auto kdc = std::make_unique<Child>(
        ChildOptions{"/usr/sbin/krb5kdc", {"-n", "-r", realm}, tools_env(), Stderr::DevNull});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // wait(0ms) only polls; a status means that the KDC has ended, and the loop goes on to another
    // port without sitting out the 10 seconds.
    while (std::chrono::steady_clock::now() < deadline && !kdc->wait(0ms)) {
      if (accepts_connections(port)) {
        // Only a KDC that accepted a connection is kept; otherwise `kdc` is destroyed at the end
        // of the pass, before the next one starts.
        m_kdc = std::move(kdc);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  if (!m_kdc) throw std::runtime_error("the KDC did not start: " + read_file(m_dir / "kdc.log"));
}

KerberosRealm::~KerberosRealm() = default;

std::string KerberosRealm::ticket_cache(const std::string& name) const {
  const std::string cache = "FILE:" + (m_dir / (name + ".ccache")).string();
  // -k with -t takes the key from the keytab, so no password is asked for. Different names give
  // separate caches, while a repeated name overwrites the earlier one.
  run_tool("/usr/bin/kinit", {"-k", "-t", m_user_keytab.string(), "-c", cache, std::string(kUser) + "@" + kRealm},
           {{"KRB5_CONFIG", m_config.string()}});
  return cache;
}

// Nothing here creates this file. A call of ticket_cache("no-ticket") would, so that name must
// stay unused.
std::string KerberosRealm::empty_cache() const { return "FILE:" + (m_dir / "no-ticket.ccache").string(); }

}  // namespace zelt::testing
