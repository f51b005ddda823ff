// Process-wide state kept per file or folder while someone uses it: a lock,
// a claim, a count. An entry lives from the first join of its path to the
// last leave, so the table holds only paths in use.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zelt {

// One key per file or folder, however its path was spelled: absolute,
// normalised, without a trailing separator.
inline std::string path_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  if (absolute.filename().empty() && absolute.has_parent_path() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute.string();
}

template <class Entry>
class PathRegistry {
 public:
  // The path's entry, made on first use; every join is matched by a leave.
  std::shared_ptr<Entry> join(const std::string& key) {
    return join_when(key, [](Entry&) { return true; });
  }

  void leave(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    if (found != m_entries.end() && --found->second.users == 0) m_entries.erase(found);
  }

  // Calls fn with the path's entry (null when nobody holds it) under the
  // table's lock, for tests and updates that must not race a join or leave.
  template <class Fn>
  auto with(const std::string& key, Fn&& fn) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(key);
    return fn(found == m_entries.end() ? nullptr : found->second.entry.get());
  }

  // Joins only when fn, called with the path's entry (fresh or held) under
  // the table's lock, answers true; fn may change the entry. Null otherwise.
  template <class Fn>
  std::shared_ptr<Entry> join_when(const std::string& key, Fn&& fn) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_entries[key];
    if (!slot.entry) slot.entry = std::make_shared<Entry>();
    if (!fn(*slot.entry)) {
      if (slot.users == 0) m_entries.erase(key);
      return nullptr;
    }
    ++slot.users;
    return slot.entry;
  }

 private:
  struct Slot {
    std::shared_ptr<Entry> entry;
    size_t users = 0;
  };

  std::mutex m_mutex;
  std::map<std::string, Slot> m_entries;
};

}  // namespace zelt
