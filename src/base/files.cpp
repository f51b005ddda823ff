/*
 * Opens, reads, writes and lists files through POSIX descriptors, retrying reads, writes and opens
 * that a signal interrupts. Functions that return a descriptor or a byte count report failure as a
 * negative error number, while those that return a status give 0 or the positive number. Stored
 * files are opened through open_stored_at, which refuses whatever is not a regular file;
 * read_stored builds on it and adds a size limit. Listings look up each name relative to the open
 * folder, so they stay with that folder even if its path changes.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace zelt::files {

bool create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  // Parents come first: for "/a/b/c" with only "/a" present, the recursion stops at "/a", then
  // makes "/a/b" and "/a/b/c". The root is its own parent, which the comparison catches.
  if (dir.has_parent_path() && dir.parent_path() != dir && !create_private_dirs(dir.parent_path())) {
    return false;
  }
  // Something else may have created the name since the check above, so EEXIST is accepted, but
  // only if a folder is what stands there.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    return std::filesystem::is_directory(dir, ec);
  }
  return false;
}

int write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int read_to_end(int fd, std::vector<uint8_t>& out, uint64_t limit) {
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // Tested before appending, so this call never grows out past the limit. Bytes already in out
    // count too, and chunks read earlier stay there on failure: with a limit of 100,000, a first
    // chunk of 65,536 is kept and a second one is refused.
    if (out.size() + static_cast<uint64_t>(n) > limit) return EFBIG;
    out.insert(out.end(), chunk, chunk + n);
  }
}

int open_stored(const std::filesystem::path& file, int flags, unsigned mode) {
  return open_stored_at(AT_FDCWD, file, flags, mode);
}

int open_stored_at(int dir_fd, const std::filesystem::path& name, int flags, unsigned mode) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting for the other end of a FIFO.
    fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  // A FIFO without a reader fails the open itself when written to (ENXIO):
  // the same refusal as any other FIFO.
  if (fd < 0) return errno == ENXIO ? -kNotRegularFile : -errno;
  // The type is read from the open descriptor, not the path, so replacing the name in between
  // cannot change what was checked.
  struct stat st{};
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && !S_ISREG(st.st_mode)) error = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  if (error != 0) {
    ::close(fd);
    return -error;
  }
  const int status = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was needed only for the open; the other status flags, such as O_APPEND, are
  // kept.
  if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
    error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

int open_folder(const std::filesystem::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  // Saved first, because lstat may overwrite errno.
  const int error = errno;
  // A link to a folder answers ENOTDIR with O_NOFOLLOW and O_DIRECTORY.
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
  return -error;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Releasing leaves the other object empty, so just one of the two closes the descriptor.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

int64_t read_at(int fd, std::span<uint8_t> buffer, uint64_t offset) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    // End of file gives a short count, not an error: 4,096 bytes asked at offset 1,000 of a
    // 3,000-byte file return 2,000.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

std::optional<FolderEntry> entry_at(int dir_fd, const std::string& name) {
  struct stat st{};
  // A symbolic link is described itself, not its target, so it comes out neither regular nor a
  // directory, with size 0.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  FolderEntry entry;
  entry.name = name;
  entry.regular = S_ISREG(st.st_mode);
  entry.directory = S_ISDIR(st.st_mode);
  entry.size = entry.regular ? static_cast<uint64_t>(st.st_size) : 0;
  entry.device = static_cast<uint64_t>(st.st_dev);
  entry.inode = static_cast<uint64_t>(st.st_ino);
  return entry;
}

std::vector<FolderEntry> list_folder(int dir_fd) {
  std::vector<FolderEntry> out;
  // The listing gets a descriptor of its own: closedir closes it.
  const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return out;
  // The duplicate shares its read position with dir_fd, so the stream is rewound before reading;
  // otherwise a second listing would start where the first ended.
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return out;
  }
  ::rewinddir(dir);
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    // A name removed since it was read has no entry any more and is left out.
    if (auto entry = entry_at(dir_fd, name)) out.push_back(std::move(*entry));
  }
  ::closedir(dir);
  return out;
}

int read_stored(const std::filesystem::path& file, uint64_t limit, std::vector<uint8_t>& out, int flags) {
  const int fd = open_stored(file, O_RDONLY | flags);
  if (fd < 0) return -fd;
  struct stat st{};
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  // Refuses an oversized file before any of it is read.
  if (error == 0 && static_cast<uint64_t>(st.st_size) > limit) error = EFBIG;
  // The size may grow between the check and the read: never read past the limit.
  if (error == 0) error = read_to_end(fd, out, limit);
  ::close(fd);
  return error;
}

bool stored_file_refused(int error) { return error == kNotRegularFile || error == EISDIR || error == ELOOP; }

std::string stored_error_text(int error) {
  if (error == kNotRegularFile) return "не обычный файл";
  if (error == ELOOP) return "символическая ссылка";
  if (error == EFBIG) return "файл слишком велик";
  return std::error_code(error, std::system_category()).message();
}

std::string os_release_value(std::string_view key, const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The key must be followed directly by "=", so "ID" does not match "ID_LIKE=debian". The
    // length test comes first to keep the index inside the line.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') {
      continue;
    }
    std::string value = line.substr(key.size() + 1);
    // One matching pair of quotes is removed; a lone quote character stays as the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  // A file that cannot be opened ends up here too, just like a missing key.
  return {};
}

}  // namespace zelt::files
