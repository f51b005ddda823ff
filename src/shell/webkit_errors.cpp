/*
 * Translates load failures by looking them up in two fixed tables. Ordinary errors are matched by
 * domain and code in kRows, and an error not found there passes through unchanged. Refused
 * certificates come as a set of flags, and the first row of kTlsRows that matches supplies the
 * code or the message. The functions keep no state of their own, and the strings they return are
 * copies.
 */
#include "shell/webkit_errors.hpp"

#include "nav_errors/nav_errors.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace zelt::shell {
namespace {

struct Row {
  // A function rather than a value: GLib assigns quark numbers at run time and the error macros
  // are calls, so the number cannot be a constant in the table.
  GQuark (*domain)();
  int code;
  std::string_view to_domain;
  int64_t to_code;
};

// These wrappers give each macro an address that a table row can store.
GQuark webkit_policy() { return WEBKIT_POLICY_ERROR; }
GQuark webkit_network() { return WEBKIT_NETWORK_ERROR; }
GQuark io() { return G_IO_ERROR; }
GQuark resolver() { return G_RESOLVER_ERROR; }
GQuark tls() { return G_TLS_ERROR; }
GQuark soup_session() { return SOUP_SESSION_ERROR; }

constexpr std::string_view kUrl = nav_errors::kUrlDomain;
constexpr std::string_view kWebKit = nav_errors::kWebKitDomain;

// The mapping table. Codes of the URL domain: -999 cancelled, -1001 timed
// out, -1002 unsupported address, -1003 host not found, -1004 cannot connect,
// -1005 connection lost, -1007 too many redirects, -1009 not connected,
// -1010 redirect to nowhere, -1017 response not readable, -1100 no such file,
// -1200 secure connection failed, -1202 untrusted certificate, -1206 client
// certificate required, -1 unknown.
const Row kRows[] = {
    {webkit_policy, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, kWebKit, 100},
    {webkit_policy, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, kWebKit, 101},
    {webkit_policy, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, kWebKit, 102},
    {webkit_policy, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, kWebKit, 103},
    {webkit_policy, WEBKIT_POLICY_ERROR_FAILED, kWebKit, 199},
    {webkit_network, WEBKIT_NETWORK_ERROR_CANCELLED, kUrl, -999},
    {webkit_network, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, kUrl, -1002},
    {webkit_network, WEBKIT_NETWORK_ERROR_TRANSPORT, kUrl, -1005},
    {webkit_network, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, kUrl, -1100},
    {webkit_network, WEBKIT_NETWORK_ERROR_FAILED, kUrl, -1},
    {io, G_IO_ERROR_CANCELLED, kUrl, -999},
    {io, G_IO_ERROR_TIMED_OUT, kUrl, -1001},
    {io, G_IO_ERROR_CONNECTION_REFUSED, kUrl, -1004},
    {io, G_IO_ERROR_HOST_UNREACHABLE, kUrl, -1004},
    {io, G_IO_ERROR_NETWORK_UNREACHABLE, kUrl, -1009},
    {io, G_IO_ERROR_CONNECTION_CLOSED, kUrl, -1005},
    {io, G_IO_ERROR_NOT_CONNECTED, kUrl, -1005},
    {resolver, G_RESOLVER_ERROR_NOT_FOUND, kUrl, -1003},
    {resolver, G_RESOLVER_ERROR_TEMPORARY_FAILURE, kUrl, -1003},
    {tls, G_TLS_ERROR_CERTIFICATE_REQUIRED, kUrl, -1206},
    {tls, G_TLS_ERROR_BAD_CERTIFICATE, kUrl, -1202},
    {tls, G_TLS_ERROR_UNAVAILABLE, kUrl, -1200},
    {tls, G_TLS_ERROR_MISC, kUrl, -1200},
    {tls, G_TLS_ERROR_NOT_TLS, kUrl, -1200},
    {tls, G_TLS_ERROR_HANDSHAKE, kUrl, -1200},
    {tls, G_TLS_ERROR_EOF, kUrl, -1200},
    {tls, G_TLS_ERROR_INAPPROPRIATE_FALLBACK, kUrl, -1200},
    {soup_session, SOUP_SESSION_ERROR_PARSING, kUrl, -1017},
    {soup_session, SOUP_SESSION_ERROR_ENCODING, kUrl, -1017},
    {soup_session, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, kUrl, -1007},
    {soup_session, SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION, kUrl, -1010},
    {soup_session, SOUP_SESSION_ERROR_REDIRECT_BAD_URI, kUrl, -1010},
};

// Code and text sit in one row, so map_tls_errors and tls_error_message pick the same reason for
// the same flags.
struct TlsRow {
  GTlsCertificateFlags flag;
  int64_t code;
  std::string_view text;
};

// The first flag that the certificate carries decides; -1203 is an unknown
// root, -1204 a certificate not yet valid, -1201 a bad date.
constexpr TlsRow kTlsRows[] = {
    {G_TLS_CERTIFICATE_UNKNOWN_CA, -1203, "Сертификат сервера выдан неизвестным удостоверяющим центром."},
    {G_TLS_CERTIFICATE_BAD_IDENTITY, -1202, "Сертификат сервера выдан для другого адреса."},
    {G_TLS_CERTIFICATE_REVOKED, -1202, "Сертификат сервера отозван."},
    {G_TLS_CERTIFICATE_INSECURE, -1202, "Сертификат сервера использует небезопасный алгоритм."},
    {G_TLS_CERTIFICATE_NOT_ACTIVATED, -1204, "Сертификат сервера ещё не действует."},
    {G_TLS_CERTIFICATE_EXPIRED, -1201, "Срок действия сертификата сервера истёк."},
    {G_TLS_CERTIFICATE_GENERIC_ERROR, -1200, "Сертификат сервера не прошёл проверку."},
};

}  // namespace

MappedError map_load_error(std::string_view domain, int code) {
  for (const auto& row : kRows) {
    // The code alone does not identify an error: 1 is G_TLS_ERROR_MISC in one domain and
    // G_RESOLVER_ERROR_TEMPORARY_FAILURE in another. The integer is compared first, so the
    // domain's name is fetched only for rows whose code fits. G_IO_ERROR_TIMED_OUT with the name
    // of its domain, for example, gives the URL domain and -1001.
    if (code == row.code && domain == g_quark_to_string(row.domain())) {
      return MappedError{std::string(row.to_domain), row.to_code};
    }
  }
  return MappedError{std::string(domain), code};
}

// Table order, not the size of the flag, decides when a certificate has several faults: an unknown
// authority (1) that has also expired (8) arrives as 9, and the UNKNOWN_CA row matches first,
// giving -1203 rather than -1201.
MappedError map_tls_errors(unsigned flags) {
  for (const auto& row : kTlsRows) {
    if (flags & row.flag) return MappedError{std::string(kUrl), row.code};
  }
  // Flags that match no row, 0 included, still yield an error: the code of an untrusted
  // certificate.
  return MappedError{std::string(kUrl), -1202};
}

std::string tls_error_message(unsigned flags) {
  for (const auto& row : kTlsRows) {
    if (flags & row.flag) return std::string(row.text);
  }
  return "Сертификат сервера не прошёл проверку.";
}

}  // namespace zelt::shell
