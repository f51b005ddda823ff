#include "se_key_store.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace kimur::se {
namespace {

constexpr uint8_t kMagic[4] = {'K', 'Z', 'S', 'E'};
constexpr uint8_t kVersion = 1;

// A Secret Service call that has not answered by then is cancelled (a prompt
// nobody answers, a keyring daemon that hangs); the caller falls back or fails.
constexpr guint kSecretServiceSeconds = 30;

// Keys larger than this are not ours: a private key in DER takes about 121 bytes.
constexpr off_t kMaxKeyFile = 4096;

using zelt::text::hex;

// ---- the file store ----

std::optional<std::filesystem::path> key_file(const Handle& handle) {
  auto dir = file_store_dir();
  if (!dir) return std::nullopt;
  return *dir / (hex(handle.id) + ".key");
}

// Creates the folder and its missing parents; new folders are private (0700).
bool make_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_dirs(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool store_file(const Handle& handle, std::span<const uint8_t> key) {
  if (!file_store_usable()) return false;
  const auto path = key_file(handle);
  if (!path) return false;
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The key must survive a crash right after the key file that names it is saved.
  const bool written = zelt::files::write_all(fd, key) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) {
    ::unlink(path->c_str());
    return false;
  }
  if (const int dir = ::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::optional<SecretBytes> load_file(const Handle& handle) {
  const auto path = key_file(handle);
  if (!path) return std::nullopt;
  // Never waited on: a FIFO in the key's place is refused at once.
  const int fd = zelt::files::open_stored(*path, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Like an SSH client, refuse a key that someone else owns or could read:
  // it is no longer this user's alone.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size <= 0 || st.st_size > kMaxKeyFile) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  std::optional<SecretBytes> key;
  if (done == buf.size()) key.emplace(buf);
  OPENSSL_cleanse(buf.data(), buf.size());
  return key;
}

// ---- the Secret Service ----

const SecretSchema* schema() {
  // Shared with every program of the suite that wraps the recordings key, so
  // that a key made by one opens in the other.
  static const SecretSchema s = {"ru.kimur.se-key",
                                 SECRET_SCHEMA_NONE,
                                 {{"id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

struct Attributes {
  explicit Attributes(const Handle& handle) : id(hex(handle.id)), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("id"), id.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  std::string id;
  GHashTable* table;
};

// Runs one asynchronous Secret Service call on a main context of its own and
// waits for its answer, cancelling it when the time limit passes. The result
// is handed to the caller's finish function and released afterwards.
template <class Start, class Finish>
auto await(Start start, Finish finish) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* answer = nullptr;
  start(
      cancellable,
      +[](GObject*, GAsyncResult* res, gpointer data) {
        *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(res));
      },
      static_cast<gpointer>(&answer));
  GSource* timer = g_timeout_source_new_seconds(kSecretServiceSeconds);
  g_source_set_callback(
      timer,
      +[](gpointer c) -> gboolean {
        g_cancellable_cancel(G_CANCELLABLE(c));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(timer, context);
  while (!answer) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  auto value = finish(answer);
  g_object_unref(answer);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return value;
}

// Keeps the key in the Secret Service; on a refusal, `why` says what went wrong.
bool store_secret_service(const Handle& handle, std::span<const uint8_t> key, std::string* why) {
  Attributes attributes(handle);
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                       "application/octet-stream");
  const bool stored = await(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_storev_binary(schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                      "Кимур: ключ защиты записей", value, c, cb, data);
      },
      [why](GAsyncResult* res) {
        GError* error = nullptr;
        const bool ok = secret_password_store_finish(res, &error);
        if (!ok && why) {
          if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            *why = "не ответила за " + std::to_string(kSecretServiceSeconds) + " с";
          } else {
            *why = error && error->message ? zelt::text::lossy_utf8(error->message) : "отказала без объяснений";
          }
        }
        if (error) g_error_free(error);
        return ok;
      });
  secret_value_unref(value);
  return stored;
}

// The item's bytes; nothing when the service has no such item or does not answer.
std::optional<SecretBytes> lookup_secret_service(const Handle& handle, bool* answered = nullptr) {
  Attributes attributes(handle);
  return await(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_lookupv(schema(), attributes.table, c, cb, data);
      },
      [&](GAsyncResult* res) {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_finish(res, &error);
        if (answered) *answered = !error;
        if (error) g_error_free(error);
        std::optional<SecretBytes> key;
        if (value) {
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          if (bytes && length > 0 && length <= static_cast<gsize>(kMaxKeyFile)) {
            key.emplace(std::span(reinterpret_cast<const uint8_t*>(bytes), length));
          }
          secret_value_unref(value);
        }
        return key;
      });
}

void clear_secret_service(const Handle& handle) {
  Attributes attributes(handle);
  await(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_password_clearv(schema(), attributes.table, c, cb, data);
      },
      [](GAsyncResult* res) {
        GError* error = nullptr;
        secret_password_clear_finish(res, &error);
        if (error) g_error_free(error);
        return 0;
      });
}

}  // namespace

SecretBytes::~SecretBytes() {
  if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

std::array<uint8_t, kBlobSize> encode(const Handle& handle) {
  std::array<uint8_t, kBlobSize> blob{};
  std::memcpy(blob.data(), kMagic, 4);
  blob[4] = kVersion;
  blob[5] = static_cast<uint8_t>(handle.backend);
  std::memcpy(blob.data() + 6, handle.id.data(), handle.id.size());
  return blob;
}

std::optional<Handle> decode(std::span<const uint8_t> blob) {
  if (blob.size() != kBlobSize || std::memcmp(blob.data(), kMagic, 4) != 0 || blob[4] != kVersion) {
    return std::nullopt;
  }
  Handle handle;
  if (blob[5] == static_cast<uint8_t>(Backend::SecretService)) {
    handle.backend = Backend::SecretService;
  } else if (blob[5] == static_cast<uint8_t>(Backend::File)) {
    handle.backend = Backend::File;
  } else {
    return std::nullopt;
  }
  std::memcpy(handle.id.data(), blob.data() + 6, handle.id.size());
  return handle;
}

bool file_store_forced() {
  const char* store = std::getenv("KIMUR_SE_STORE");
  return store && std::strcmp(store, "file") == 0;
}

std::optional<std::filesystem::path> file_store_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / "kimur-se-keys";
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "kimur-se-keys";
  }
  return std::nullopt;
}

bool file_store_usable() {
  const auto dir = file_store_dir();
  if (!dir || !make_dirs(*dir)) return false;
  struct stat st {};
  if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // A folder that others may enter is closed again: it is ours, and the keys
  // inside are readable by their owner only anyway.
  if ((st.st_mode & 077) != 0 && ::chmod(dir->c_str(), 0700) != 0) return false;
  return ::access(dir->c_str(), W_OK | X_OK) == 0;
}

bool secret_service_answers() {
  // A look-up of an id nobody uses: the service answers "nothing" without a
  // prompt, or the call fails when no service is there.
  Handle probe;
  probe.backend = Backend::SecretService;
  bool answered = false;
  lookup_secret_service(probe, &answered);
  return answered;
}

bool store_key(const Handle& handle, std::span<const uint8_t> key, std::string* why) {
  return handle.backend == Backend::SecretService ? store_secret_service(handle, key, why) : store_file(handle, key);
}

namespace {

std::mutex g_note_mutex;
std::optional<std::string> g_fallback_note;  // guarded by g_note_mutex

}  // namespace

void note_fallback(std::string note) {
  std::lock_guard lock(g_note_mutex);
  g_fallback_note = std::move(note);
}

std::optional<std::string> take_fallback_note() {
  std::lock_guard lock(g_note_mutex);
  return std::exchange(g_fallback_note, std::nullopt);
}

std::optional<SecretBytes> load_key(const Handle& handle) {
  if (handle.backend == Backend::SecretService) {
    // Forced to the file store, the Secret Service is never contacted.
    if (file_store_forced()) return std::nullopt;
    return lookup_secret_service(handle);
  }
  return load_file(handle);
}

void delete_key(const Handle& handle) {
  if (handle.backend == Backend::SecretService) {
    if (!file_store_forced()) clear_secret_service(handle);
    return;
  }
  if (const auto path = key_file(handle)) ::unlink(path->c_str());
}

}  // namespace kimur::se
