// Client certificates: the identities (certificate with private key) of the
// user's identity store, a folder readable by its owner only, holding one
// identity per file: PKCS#12 (".p12", ".pfx", no password) or PEM (".pem":
// the certificate, its key and optionally its issuers).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client_cert {

// A shared handle of one private key; released with its last holder.
struct KeyHandle;

struct Identity {
  std::filesystem::path file;
  std::string cert_der;                // the identity's certificate
  std::vector<std::string> extra_der;  // the other certificates stored with it
  std::shared_ptr<const KeyHandle> key;  // null only in an identity made by hand
};

// The store folder: HOME joined with ".local/share/kimur-zelt/identities".
std::optional<std::filesystem::path> store_dir();

// Every identity of the store in file-name order. A folder or a file that
// others than its owner may read is refused with an error-log record; a file
// that holds no usable identity (protected by a password, an encrypted key, a
// certificate without its key) gets one record naming it and the reason.
std::vector<Identity> list_identities();

// The identity held by one file of the store (the file that client_identity
// names); none, with the error-log record of why, when it holds none.
std::optional<Identity> read_identity(const std::filesystem::path& file);

// The identities in preference order: valid ones first, then the later
// not-after first; with issuers (DER distinguished names, at least one), only
// identities whose certificate or stored issuers were issued by one of them.
// Records the "Сертификат" telemetry event for a non-empty result.
std::vector<Identity> find_identities(const std::optional<std::vector<std::string>>& issuers);

// The certificate's subject in short (its common name, else its e-mail
// address, else the whole name), or "?" when there is none.
std::string subject_of(const Identity& identity);

// Not-before and not-after in seconds since the Unix epoch.
std::optional<std::pair<double, double>> validity_of(const Identity& identity);

// The best identity for the issuers (or any), searching again without the
// issuers when they match nothing.
std::optional<Identity> client_identity(const std::optional<std::vector<std::string>>& issuers);

// Whether the key of an identity (its file in the store) signs without asking
// the user; server names the host that asked (may be empty). The platform
// layer's check (kimur_check_client_signing_access) is the one callers pass.
using SigningCheck = bool (*)(const char* identity_file, const char* server);

// The answer to a web view's client-certificate request from a host: the
// best identity whose key signs without asking the user, as can_sign finds;
// none (with the error-log record, which names the store's unusable files and
// why, and telemetry) otherwise.
std::optional<Identity> identity_for_challenge(std::string_view host,
                                               const std::optional<std::vector<std::string>>& issuers,
                                               SigningCheck can_sign);

// PEM texts of an identity, for TLS libraries that take them so: the
// certificate followed by its stored issuers, and the private key (empty when
// there is none). The key text is a secret: never log or store it.
std::string certificate_chain_pem(const Identity& identity);
std::string private_key_pem(const Identity& identity);

}  // namespace client_cert
