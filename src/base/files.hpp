// File-system helpers shared by the modules.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::files {

// Creates the folder and its missing parents, new ones readable by their owner
// only (0700). True when the folder exists afterwards.
bool create_private_dirs(const std::filesystem::path& dir);

// Writes every byte to the descriptor, going on after interruptions. 0 when
// all were written, else the system's error number.
int write_all(int fd, std::span<const uint8_t> bytes);

// Appends what the descriptor gives until its end. 0 at the end, else the
// system's error number (what was read stays appended); EFBIG, with the
// rest unread, once more than the limit would be held.
int read_to_end(int fd, std::vector<uint8_t>& out, uint64_t limit = UINT64_MAX);

// Opens a file the client keeps (a log, a key file, a saved session) without
// ever waiting on it: the open does not block (a FIFO or a device in the
// file's place would otherwise hang the caller), and anything but a regular
// file is refused: EISDIR for a folder, else kNotRegularFile. The flags are
// added to O_CLOEXEC and O_NONBLOCK; pass O_NOFOLLOW to refuse a symbolic
// link (ELOOP). The descriptor is blocking again when returned. The
// descriptor, or minus the error number.
inline constexpr int kNotRegularFile = EMEDIUMTYPE;
int open_stored(const std::filesystem::path& file, int flags, unsigned mode = 0600);
// The same for a name inside an open folder (openat), so that the folder
// cannot be swapped for another between the check and the open.
int open_stored_at(int dir_fd, const std::filesystem::path& name, int flags, unsigned mode = 0600);

// Opens a folder for openat without following a link in its own place (the
// folders above it are followed): the descriptor, or minus the error number
// (ELOOP for a link, ENOTDIR for anything but a folder).
int open_folder(const std::filesystem::path& folder);

// Reads a stored file whole, opened as open_stored does with the extra flags
// (links followed unless they hold O_NOFOLLOW). A file longer than the limit
// is never read: EFBIG. 0, else the error number.
int read_stored(const std::filesystem::path& file, uint64_t limit, std::vector<uint8_t>& out, int flags = 0);

// A descriptor closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

// One entry of a folder as it stands itself: a link is a link, whatever it
// points to.
struct FolderEntry {
  std::string name;
  bool regular = false;    // a regular file (not a link to one)
  bool directory = false;  // a folder (not a link to one)
  uint64_t size = 0;       // of a regular file
  uint64_t device = 0, inode = 0;
};

// The entries of an open folder, "." and ".." left out, without following
// links. A folder that cannot be read lists what was read before the
// failure; entries that cannot be looked at are left out.
std::vector<FolderEntry> list_folder(int dir_fd);

// The entry of the name in an open folder, looked at without following a
// link; nothing when it does not exist or cannot be looked at.
std::optional<FolderEntry> entry_at(int dir_fd, const std::string& name);

// Reads up to the buffer's size from the offset, going on after
// interruptions and short reads until the end of the file. The number of
// bytes read, or minus the error number.
int64_t read_at(int fd, std::span<uint8_t> buffer, uint64_t offset);

// True for the errors that say something else stands in the file's place (a
// link, a FIFO, a folder): trying again would meet the same thing.
bool stored_file_refused(int error);

// Why a stored file could not be opened or read, for the user: the system's
// text, or the client's own for a file that is not a regular one or is too
// large.
std::string stored_error_text(int error);

// A value of /etc/os-release ("NAME", "VERSION_ID"), unquoted; empty when absent.
std::string os_release_value(std::string_view key, const std::filesystem::path& file = "/etc/os-release");

}  // namespace zelt::files
