/*
 * Keeps the process arguments and works out from them, and from the executable's own path, how
 * this run should behave. main stores the arguments with set_args; flag_value and kimur_data then
 * read the same g_args. kimur_data chains the checks: the path test, the flag lookup, then the
 * ownership and permission test, and it caches the answer for the life of the process.
 */
#include "zelt/app/run_mode.hpp"

#include "base/text.hpp"
#include "error_log/error_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace zelt::app {
namespace {

std::vector<std::string> g_args;  // written once by main before any other thread starts

}  // namespace

void set_args(int argc, char** argv) { g_args.assign(argv, argv + argc); }

const std::vector<std::string>& args() { return g_args; }

bool embedded_path(std::string_view exe_path) {
  return text::lossy_utf8(exe_path).find(".app/Contents/Helpers/") != std::string::npos;
}

bool embedded() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return !ec && embedded_path(exe.native());
}

std::optional<std::string> flag_value(const std::vector<std::string>& list, std::string_view flag) {
  // The next argument is returned as it is, even when it looks like a flag: for {"zelt",
  // "--kimur-data", "--background"} the value is "--background".
  const auto it = std::find(list.begin(), list.end(), flag);
  if (it == list.end() || std::next(it) == list.end()) return std::nullopt;
  return *std::next(it);
}

std::optional<std::string> flag_value(std::string_view flag) { return flag_value(g_args, flag); }

std::optional<std::string> untrusted_data_dir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "не каталог";
  if (st.st_uid != ::geteuid()) return "каталог принадлежит другому пользователю";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "каталог доступен на запись группе или другим";
  return std::nullopt;
}

const std::optional<std::filesystem::path>& kimur_data() {
  // Computed once, on the first call, as the language guarantees for function statics. set_args
  // must have run by then, or the empty answer stays for good.
  static const std::optional<std::filesystem::path> value = []() -> std::optional<std::filesystem::path> {
    if (!embedded()) return std::nullopt;
    const auto dir = flag_value("--kimur-data");
    if (!dir) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(*dir, ec)) return std::nullopt;
    if (const auto why = untrusted_data_dir(*dir)) {
      error_log::report("zelt", "данные «Zevire» не приняты, работаем автономно: " + *why, *dir);
      return std::nullopt;
    }
    std::fprintf(stderr, "[zelt] встроенный, данные «Zevire»: %s\n", dir->c_str());
    return std::filesystem::path(*dir);
  }();
  return value;
}

bool background(bool embedded, const std::vector<std::string>& list) {
  return embedded && std::find(list.begin(), list.end(), "--background") != list.end();
}

}  // namespace zelt::app
