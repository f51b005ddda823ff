#include "zelt/app/stderr_log.hpp"

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "error_log/error_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zelt::app {
namespace {

// "/bin/date" answers at once; a stuck one must not hold up the start.
constexpr std::chrono::seconds kDateLimit{5};

}  // namespace

void redirect_log_to_file() {
  struct stat st{};
  if (::stat("/dev/fd/2", &st) != 0 || ::isatty(STDERR_FILENO) || !S_ISCHR(st.st_mode)) return;

  const auto dir = error_log::log_dir();
  if (!dir || !files::create_private_dirs(*dir)) return;

  // Kept open for the life of the process; close-on-exec so that children
  // inherit only their standard error, not this extra descriptor. A link in
  // its place or in the log folder's is never written through and a FIFO
  // never waited on: standard error then stays where it was, and is told why.
  const auto log = *dir / "kimur.log";
  const int folder = files::open_folder(*dir);
  int fd = folder;
  if (folder >= 0) {
    struct stat st{};
    if (::fstatat(folder, "kimur.log", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > kStderrLogLimit) {
      (void)::renameat(folder, "kimur.log", folder, "kimur.old.log");
    }
    fd = files::open_stored_at(folder, "kimur.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
    ::close(folder);
  }
  if (fd < 0) {
    const auto place = folder < 0 ? *dir : log;
    const std::string why =
        "[kimur] журнал kimur.log отключён: " + place.string() + ": " + files::stored_error_text(-fd) + "\n";
    [[maybe_unused]] const auto said = ::write(STDERR_FILENO, why.data(), why.size());
    return;
  }

  const auto date = process::output("/bin/date", {}, kDateLimit);
  const std::string stamp = date ? std::string(text::trim(text::lossy_utf8(*date))) : std::string();
  const std::string banner = "\n===== запуск " + stamp + ", версия " + build::kVersion + ", сборка " +
                             build::kStamp + " =====\n";
  [[maybe_unused]] const auto written = ::write(fd, banner.data(), banner.size());
  ::dup2(fd, STDERR_FILENO);
}

}  // namespace zelt::app
