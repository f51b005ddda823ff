/*
 * Finds client certificates with their private keys in a directory of the user's home and picks
 * the one to present to a server. A search scans the directory afresh, loads each PKCS#12 or PEM
 * file that only its owner can access, filters by the issuers the server named and sorts the
 * usable ones best first. The choosers take the front of that order and search again without the
 * filter when no issuer matches. Files that cannot be used carry a reason, which goes to the log.
 * No scan result is cached, so a changed file counts from the next search on.
 */
#include "client_cert/identity_store.hpp"

#include "client_cert/key_handle.hpp"
#include "error_log/error_log.hpp"
#include "telemetry/telemetry.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

namespace client_cert {
namespace {

using namespace std::chrono_literals;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Identity files are small; anything larger is not one.
constexpr std::uintmax_t kMaxIdentityFile = 1 << 20;

// Never ask for a password: an encrypted key counts as unreadable, and
// OpenSSL must not prompt on a terminal.
int no_password(char*, int, int, void*) { return -1; }

// Whether the path belongs to this user and no one else may read or write it.
bool owner_only(const std::filesystem::path& path, bool directory) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  // The mask 077 covers all group and other bits: 0600 passes, while 0640 leaves 040 and is
  // refused. stat follows symbolic links, so the target of a link is what gets judged.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // The size is checked before the file is opened, so an oversized file is never loaded into
  // memory. An empty file passes and is turned down later by the parser.
  if (ec || size > kMaxIdentityFile) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One file of the store as read: an identity, or why it is none.
struct Loaded {
  std::optional<Identity> identity;
  std::string problem;  // empty for an identity, or for a file that is no identity file
};

Loaded unusable(std::string problem) { return Loaded{std::nullopt, std::move(problem)}; }

Loaded load_pkcs12(const std::filesystem::path& file, const std::string& bytes) {
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  PKCS12* p12 = bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr;
  // From here on a failure must release whatever was parsed; the OpenSSL free functions used below
  // accept null, so one path serves all cases.
  if (!p12) return unusable("не читается как PKCS#12");
  // Only files without a password can be used: nobody is asked for one.
  const bool locked = PKCS12_mac_present(p12) == 1 && PKCS12_verify_mac(p12, "", 0) != 1 &&
                      PKCS12_verify_mac(p12, nullptr, 0) != 1;
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* others = nullptr;
  // An empty password has two encodings in PKCS#12, a zero-length string and none at all, which is
  // why both were tried on the MAC above. A file that fails both is not parsed, so it can be
  // reported as locked rather than as unreadable.
  const int parsed = locked ? 0 : PKCS12_parse(p12, "", &pkey, &cert, &others);
  PKCS12_free(p12);
  if (parsed != 1 || !cert || !pkey) {
    EVP_PKEY_free(pkey);
    X509_free(cert);
    sk_X509_pop_free(others, X509_free);
    if (locked) return unusable("защищён паролем");
    if (parsed != 1) return unusable("не читается как PKCS#12");
    // Parsing can succeed on a file that lacks the key or the certificate; if both are missing,
    // the certificate is named.
    return unusable(cert ? "нет закрытого ключа" : "нет сертификата");
  }
  Identity identity;
  identity.file = file;
  identity.cert_der = to_der(cert);
  for (int i = 0; others && i < sk_X509_num(others); ++i) {
    identity.extra_der.push_back(to_der(sk_X509_value(others, i)));
  }
  // The key is not freed on this path, unlike on the failure path: the handle holds it, and copies
  // of the identity share that handle.
  identity.key = std::make_shared<const KeyHandle>(pkey);
  X509_free(cert);
  sk_X509_pop_free(others, X509_free);
  return Loaded{std::move(identity), {}};
}

Loaded load_pem(const std::filesystem::path& file, const std::string& bytes) {
  std::vector<X509Ptr> certs;
  {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (bio) {
      // Blocks of other kinds, such as the key, are skipped. The loop ends at the end of the text
      // or at the first certificate that does not parse, so certificates after a broken one are
      // not seen.
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr);
      if (!cert) break;
      certs.emplace_back(cert);
    }
  }
  if (certs.empty()) return unusable("нет сертификата");
  // The two markers are those of an encrypted PKCS#8 key and of the traditional encrypted form.
  // Looking for them first gives the user a precise reason, where the key reader would merely
  // fail.
  if (bytes.find("ENCRYPTED PRIVATE KEY") != std::string::npos ||
      bytes.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    return unusable("закрытый ключ зашифрован паролем");
  }
  // The marker leaves out the start of the header line, so it also matches "RSA PRIVATE KEY-----"
  // and "EC PRIVATE KEY-----".
  if (bytes.find("PRIVATE KEY-----") == std::string::npos) return unusable("нет закрытого ключа");
  EVP_PKEY* pkey = nullptr;
  {
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // A new BIO is needed because the certificate loop has consumed the first one; the key may
    // stand before or after the certificates.
    if (bio) pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr);
  }
  if (!pkey) return unusable("закрытый ключ не читается");
  // The identity's certificate is the one that belongs to the key; the others
  // are its issuers.
  const auto own = std::find_if(certs.begin(), certs.end(),
                                [&](const X509Ptr& cert) { return X509_check_private_key(cert.get(), pkey) == 1; });
  if (own == certs.end()) {
    EVP_PKEY_free(pkey);
    return unusable("закрытый ключ не подходит ни к одному сертификату файла");
  }
  Identity identity;
  identity.file = file;
  identity.cert_der = to_der(own->get());
  for (auto it = certs.begin(); it != certs.end(); ++it) {
    if (it != own) identity.extra_der.push_back(to_der(it->get()));
  }
  identity.key = std::make_shared<const KeyHandle>(pkey);
  return Loaded{std::move(identity), {}};
}

// Says once per file and reason why a file of the store cannot be used, so
// that a search on every handshake does not repeat it.
void report_unusable(const std::filesystem::path& file, const std::string& problem) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> said;  // guarded by mutex
  {
    std::lock_guard lock(mutex);
    // The insertion fails when this pair was reported before. A file whose problem changes, say
    // from a missing key to an encrypted one, is reported again. The log is written after the lock
    // is released.
    if (!said.emplace(file.string(), problem).second) return;
  }
  error_log::report("shell", "файл клиентского сертификата " + file.string() + " не годится: " + problem);
}

Loaded load_identity(const std::filesystem::path& file) {
  const auto ext = file.extension().string();
  const bool pkcs12 = ext == ".p12" || ext == ".pfx";
  // Neither an identity nor a problem: the scan passes over such a file silently. The comparison
  // is case-sensitive, so "me.PEM" is not taken for an identity file.
  if (!pkcs12 && ext != ".pem") return {};
  if (!owner_only(file, false)) {
    error_log::report("shell", "файл клиентского сертификата " + file.string() +
                                   " доступен не только владельцу: не читаем");
    return unusable("доступен не только владельцу");
  }
  const auto bytes = read_small_file(file);
  Loaded loaded = !bytes ? unusable("не читается") : pkcs12 ? load_pkcs12(file, *bytes) : load_pem(file, *bytes);
  // OpenSSL keeps errors in a queue per thread, and even a successful PEM load leaves one there,
  // since its certificate loop ends on a failed read. Left behind, it could be mistaken for the
  // failure of a later TLS call on this thread.
  ERR_clear_error();
  if (!loaded.identity && !loaded.problem.empty()) report_unusable(file, loaded.problem);
  return loaded;
}

// Every identity of the store in file-name order, and what made the other
// identity files unusable.
struct Scan {
  std::vector<Identity> identities;
  std::vector<std::pair<std::filesystem::path, std::string>> unusable;
};

Scan scan_store() {
  const auto dir = store_dir();
  std::error_code ec;
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return {};
  if (!owner_only(*dir, true)) {
    error_log::report("shell", "хранилище клиентских сертификатов " + dir->string() +
                                   " доступно не только владельцу: не читаем");
    return {};
  }
  std::vector<std::filesystem::path> files;
  // An error while listing ends the loop, and the files found up to then are still used.
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice between otherwise equal identities
  // repeatable.
  std::sort(files.begin(), files.end());
  Scan scan;
  for (const auto& file : files) {
    Loaded loaded = load_identity(file);
    if (loaded.identity) {
      scan.identities.push_back(std::move(*loaded.identity));
    } else if (!loaded.problem.empty()) {
      scan.unusable.emplace_back(file, std::move(loaded.problem));
    }
  }
  return scan;
}

double seconds_of(const ASN1_TIME* time, bool* ok) {
  // On failure ok is set to false and on success it is left alone, so a caller can set it to true
  // once and check it after several calls.
  struct tm parts{};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) {
    *ok = false;
    return 0;
  }
  // Certificate times are in UTC, so timegm is used; mktime would shift them by the local time
  // zone.
  return static_cast<double>(timegm(&parts));
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool name_listed(const X509_NAME* name, const std::vector<X509_NAME*>& names) {
  if (!name) return false;
  // X509_NAME_cmp compares canonical forms, so a difference in letter case or spacing does not
  // prevent a match.
  return std::any_of(names.begin(), names.end(),
                     [&](const X509_NAME* n) { return X509_NAME_cmp(name, n) == 0; });
}

// Whether the identity was issued under one of the names: its certificate's
// issuer, or the subject or issuer of a certificate stored with it.
bool issued_by(const Identity& identity, const std::vector<X509_NAME*>& names) {
  const auto cert = from_der(identity.cert_der);
  if (cert && name_listed(X509_get_issuer_name(cert.get()), names)) return true;
  // Covers servers that name only a root: if the certificate was issued by an intermediate and the
  // intermediate is stored in the file, the intermediate's issuer matches the root.
  for (const auto& der : identity.extra_der) {
    const auto extra = from_der(der);
    if (extra && (name_listed(X509_get_subject_name(extra.get()), names) ||
                  name_listed(X509_get_issuer_name(extra.get()), names))) {
      return true;
    }
  }
  return false;
}

std::string days_bucket(const Identity& identity) {
  const auto validity = validity_of(identity);
  if (!validity) return "неизвестно";
  // Fractions count: 6.9 days give "<7", exactly 7 give "<30", and a certificate that ended an
  // hour ago is already below 0.
  const double days = (validity->second - now_seconds()) / 86400.0;
  if (days < 0) return "истёк";
  if (days < 7) return "<7";
  if (days < 30) return "<30";
  if (days < 90) return "<90";
  return ">=90";
}

std::string utf8_of(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  // A negative length means failure and leaves out null, which OPENSSL_free accepts.
  const int len = ASN1_STRING_to_UTF8(&out, value);
  std::string text;
  if (len > 0) text.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return text;
}

std::string name_entry(const X509_NAME* name, int nid) {
  // Starting at -1 searches from the first entry, so of several entries of the same kind the first
  // is taken.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  return utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

}  // namespace

std::optional<std::filesystem::path> store_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME would make the path relative to the current directory.
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".local/share/kimur-zelt/identities";
}

std::vector<Identity> list_identities() { return scan_store().identities; }

// The file passes the same extension, ownership and size checks as in a scan, but its directory is
// not checked.
std::optional<Identity> read_identity(const std::filesystem::path& file) { return load_identity(file).identity; }

std::vector<Identity> find_identities(const std::optional<std::vector<std::string>>& issuers) {
  std::vector<Identity> all = list_identities();

  std::vector<X509_NAME*> names;
  if (issuers) {
    for (const auto& der : *issuers) {
      // d2i_X509_NAME advances the pointer it is given, so it gets a copy. Names that do not
      // decode are skipped.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()))) {
        names.push_back(name);
      }
    }
    ERR_clear_error();
  }
  std::vector<Identity> matching;
  // The test looks at the list received, not at the decoded names: if none of them decodes,
  // nothing matches, and the callers decide whether to fall back to any identity.
  if (issuers && !issuers->empty()) {
    for (auto& identity : all) {
      if (issued_by(identity, names)) matching.push_back(std::move(identity));
    }
  } else {
    matching = std::move(all);
  }
  for (X509_NAME* name : names) X509_NAME_free(name);

  struct Entry {
    Identity identity;
    bool valid;
    double not_after;
  };
  std::vector<Entry> entries;
  const double now = now_seconds();
  for (auto& identity : matching) {
    const auto validity = validity_of(identity);
    const bool valid = validity && validity->first <= now && now <= validity->second;
    // An unreadable validity sorts behind every readable one.
    const double not_after = validity ? validity->second : std::numeric_limits<double>::lowest();
    entries.push_back({std::move(identity), valid, not_after});
  }
  // Valid identities come first, then the later end date wins: ends in 2031 and 2028, both valid,
  // stand before an expired 2024. Among those not valid now, one that has yet to begin usually
  // precedes an expired one for the same reason. Stability keeps file-name order on ties.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.valid != b.valid) return a.valid;
    return a.not_after > b.not_after;
  });

  if (!entries.empty()) {
    // After the sort, an invalid front means that no entry is valid; it is still offered.
    if (!entries.front().valid) {
      error_log::report("shell", "действующего клиентского сертификата нет, используется: " +
                                     subject_of(entries.front().identity));
    }
    const size_t valid_count = static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.valid; }));
    const std::string bucket = days_bucket(entries.front().identity);
    const std::string found = std::to_string(entries.size());
    const std::string valid = std::to_string(valid_count);
    // The key repeats the reported values, such as "cert:3:2:<30" for three found, two of them
    // valid, so a change in any of them makes a new key.
    telemetry::record_throttled("cert:" + found + ":" + valid + ":" + bucket, 43200s, "Сертификат",
                                {{"Found", found}, {"Valid", valid}, {"DaysLeft", bucket}});
  }

  std::vector<Identity> ordered;
  ordered.reserve(entries.size());
  for (auto& entry : entries) ordered.push_back(std::move(entry.identity));
  return ordered;
}

std::string subject_of(const Identity& identity) {
  const auto cert = from_der(identity.cert_der);
  if (!cert) {
    ERR_clear_error();
    return "?";
  }
  const X509_NAME* name = X509_get_subject_name(cert.get());
  if (auto cn = name_entry(name, NID_commonName); !cn.empty()) return cn;
  if (auto mail = name_entry(name, NID_pkcs9_emailAddress); !mail.empty()) return mail;
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Clearing ASN1_STRFLGS_ESC_MSB keeps Cyrillic and other non-ASCII letters as UTF-8 instead of
  // backslash escapes.
  if (bio && X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) > 0) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied before it is freed on return.
    if (len > 0) return std::string(data, static_cast<size_t>(len));
  }
  return "?";
}

std::optional<std::pair<double, double>> validity_of(const Identity& identity) {
  const auto cert = from_der(identity.cert_der);
  if (!cert) {
    ERR_clear_error();
    return std::nullopt;
  }
  bool ok = true;
  const double not_before = seconds_of(X509_get0_notBefore(cert.get()), &ok);
  const double not_after = seconds_of(X509_get0_notAfter(cert.get()), &ok);
  if (!ok) return std::nullopt;
  return std::make_pair(not_before, not_after);
}

std::optional<Identity> client_identity(const std::optional<std::vector<std::string>>& issuers) {
  auto found = find_identities(issuers);
  // The second search runs only if the first was filtered; otherwise it would repeat the same
  // scan.
  if (found.empty() && issuers && !issuers->empty()) found = find_identities(std::nullopt);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<Identity> identity_for_challenge(std::string_view host,
                                               const std::optional<std::vector<std::string>>& issuers,
                                               SigningCheck can_sign) {
  const size_t count = issuers ? issuers->size() : 0;
  auto found = find_identities(issuers);
  if (count > 0 && found.empty()) found = find_identities(std::nullopt);
  const std::string host_text(host);
  if (found.empty()) {
    // Identity files that are there but cannot be used are named with the
    // reason, so the user learns what to fix.
    std::string reasons;
    // The loop binds to a member of the temporary Scan, which keeps the whole Scan alive until the
    // loop ends.
    for (const auto& [file, problem] : scan_store().unusable) {
      // Builds a text such as " (a.p12: защищён паролем; b.pem: нет закрытого ключа)"; it stays
      // empty when there is nothing to name.
      reasons += (reasons.empty() ? " (" : "; ") + file.filename().string() + ": " + problem;
    }
    if (!reasons.empty()) reasons += ")";
    error_log::report("shell", host_text + ": запросил клиентский сертификат, подходящих нет" + reasons);
    telemetry::record_throttled("cert:none:" + host_text, 600s, "Сертификат не найден",
                                {{"Host", host_text}, {"Issuers", std::to_string(count)}});
    return std::nullopt;
  }
  // A host with a NUL byte cannot travel as C text: the check gets none.
  const std::string server = host_text.find('\0') == std::string::npos ? host_text : std::string();
  const std::string file = found.front().file.string();
  // Only the best identity is put to the check: a refusal, or an absent check, ends in no identity
  // rather than in trying the next one.
  if (can_sign && can_sign(file.c_str(), server.c_str())) return std::move(found.front());
  error_log::report("shell",
                    host_text + ": постоянный доступ к ключу клиентского сертификата не подтверждён");
  return std::nullopt;
}

std::string certificate_chain_pem(const Identity& identity) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  const auto write = [&](const std::string& der) {
    if (const auto cert = from_der(der)) PEM_write_bio_X509(bio.get(), cert.get());
  };
  // The identity's own certificate goes first, as TLS expects of a chain; the others follow in
  // stored order, and one that does not decode is left out.
  write(identity.cert_der);
  for (const auto& der : identity.extra_der) write(der);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  ERR_clear_error();
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string private_key_pem(const Identity& identity) {
  if (!identity.key) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher means that the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), identity.key->pkey, nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string pem = len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
  // Wipes the BIO's own buffer before its memory is released. The copy into pem has to come first,
  // since data points into that buffer.
  OPENSSL_cleanse(data, static_cast<size_t>(len > 0 ? len : 0));
  return pem;
}

}  // namespace client_cert
