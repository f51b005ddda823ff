// File-system helpers shared by the modules.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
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

// The same for the file of that name in the folder of the descriptor.
int open_stored_at(int dir_fd, const std::string& name, int flags, unsigned mode = 0600);

// Opens a folder that the client keeps files in (the log folder) for
// open_stored_at, refusing a symbolic link in its place (ELOOP) as a file
// is refused: the descriptor, or minus the error number.
int open_stored_dir(const std::filesystem::path& dir);

// Reads a stored file whole, opened as open_stored does (links followed). A
// file longer than the limit is never read: EFBIG. 0, else the error number.
int read_stored(const std::filesystem::path& file, uint64_t limit, std::vector<uint8_t>& out);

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
