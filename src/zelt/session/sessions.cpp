#include "zelt/session/sessions.hpp"

#include "base/files.hpp"
#include "base/json_input.hpp"
#include "zelt/data/private_file.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace zelt::sessions {
namespace {

// The store's place. Its lock is held across every read and every
// read-modify-write, so two saves never lose each other's pair.
std::mutex g_mutex;
std::optional<std::filesystem::path> g_path;  // guarded by g_mutex

// A store of a few hundred rooms is some kilobytes; a file past this is
// malformed, and is never read into memory.
constexpr uint64_t kStoreFileLimit = 4 * 1024 * 1024;

std::map<std::string, std::string> read_file(const std::filesystem::path& path) {
  // A FIFO or a folder in the file's place is malformed too, never waited on.
  std::vector<uint8_t> raw;
  if (files::read_stored(path, kStoreFileLimit, raw) != 0) return {};
  const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  const auto value = zelt::json_input::parse(bytes);
  if (!value.is_object()) return {};
  std::map<std::string, std::string> map;
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string()) return {};
    map.emplace(key, member.get<std::string>());
  }
  return map;
}

}  // namespace

void init(const std::filesystem::path& dir) {
  std::lock_guard lock(g_mutex);
  g_path = dir / "zelt" / "sessions.json";
}

std::map<std::string, std::string> read() {
  std::lock_guard lock(g_mutex);
  if (!g_path) return {};
  return read_file(*g_path);
}

void save(const std::string& key, const std::string& value) {
  std::lock_guard lock(g_mutex);
  if (!g_path) return;
  auto map = read_file(*g_path);
  if (const auto it = map.find(key); it != map.end() && it->second == value) return;
  map[key] = value;
  const nlohmann::json object(map);
  (void)data::write_private_file(*g_path, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zelt::sessions
