// The status-area items of the shell, on Ayatana AppIndicator: an icon with a
// menu and a short text beside it. Without a status-area host on the session
// bus the library falls back on its own (or shows nothing) without an error,
// so an item can always be made.
#pragma once

#include "shell/shell.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelt::shell {

class Trays {
 public:
  Trays();
  ~Trays();
  Trays(const Trays&) = delete;
  Trays& operator=(const Trays&) = delete;

  // Main thread, all but has().
  result<void> create(const TrayOptions& options);
  bool has(const std::string& id);
  result<void> set_menu(const std::string& id, const std::vector<MenuItem>& items);
  void set_title(const std::string& id, const std::string& title);
  // Replaces the item's icon (PNG, drawn in the colour of the status area).
  result<void> set_icon(const std::string& id, const std::vector<std::uint8_t>& png);

  // What an item shows now (for diagnostics and tests).
  std::vector<MenuItem> menu(const std::string& id);
  std::string title(const std::string& id);
  // Chooses the menu item as a click on it does; false when there is none.
  bool activate(const std::string& id, const std::string& item_id);

  struct Item;

 private:
  Item* find(const std::string& id);
  // Writes the icon into the private folder under a name not used before
  // (the indicator reloads an icon only when its name changes); the file's path.
  struct IconFile {
    std::string path;
  };
  result<IconFile> save_icon(const std::string& id, const std::vector<std::uint8_t>& png);

  std::map<std::string, std::unique_ptr<Item>> m_items;  // main thread
  std::mutex m_ids_mutex;
  std::vector<std::string> m_ids;  // guarded by m_ids_mutex: readable from any thread
  std::string m_icon_dir;          // the private folder of the icon files
  unsigned m_icons_saved = 0;
};

}  // namespace zelt::shell
