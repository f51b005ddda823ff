/*
 * Finishes each step that can fail before the rename, so an error in creating the folder, writing,
 * flushing or closing leaves the old target untouched and takes away any temporary file already
 * made.
 */
#include "zelt/data/private_file.hpp"

#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zelt::data {
namespace {

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

}  // namespace

result<void> write_private_file(const std::filesystem::path& file, std::string_view bytes) {
  const auto folder = file.parent_path();
  if (!folder.empty() && !files::create_private_dirs(folder)) {
    const int error = errno ? errno : EACCES;
    return fail(system_text(error) + ": " + folder.string());
  }
  // It sits in the target's own folder because a rename cannot cross file systems.
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(system_text(errno) + ": " + temp);
  // Takes the error by value, since close and unlink may overwrite errno before the text is built.
  const auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(system_text(error) + ": " + file.string());
  };
  const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (const int error = files::write_all(fd, raw)) return abandon(error);
  if (::fsync(fd) != 0) return abandon(errno);
  // Does not go through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(system_text(error) + ": " + file.string());
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(system_text(error) + ": " + file.string());
  }
  return ok();
}

}  // namespace zelt::data
