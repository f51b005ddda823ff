/*
 * Keeps status-area items, each an indicator with a GTK menu and an icon written to disk, because
 * the indicator takes its image by file path. PNG bytes are decoded, saved under a fresh name in a
 * private folder and handed over as that path. Creation comes first: the other calls look the item
 * up by id and report or ignore a missing one. The item map has no lock and belongs to the main
 * thread; a separate list of ids under a mutex answers whether an item exists.
 */
#include "shell/tray.hpp"

#include "base/text.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>

namespace zelt::shell {

struct Trays::Item {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // our own reference
  std::string icon_file;
  std::function<void(const std::string&)> on_menu;
};

namespace {

// What a menu item's activation needs; freed with the item's signal.
struct Activation {
  // Borrowed from the map. The item sits behind a unique_ptr, so its address holds while the map
  // grows.
  Trays::Item* item;
  std::string id;
};

// Takes over the error and frees it, so the caller must not use it afterwards. The fallback serves
// when there is no error or it has no message.
std::string error_text(GError* error, const char* fallback) {
  std::string text = error && error->message ? text::lossy_utf8(error->message) : fallback;
  if (error) g_error_free(error);
  return text;
}

// On success the caller owns one reference to the pixbuf and must release it.
result<GdkPixbuf*> decode_png(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return fail("нет загрузчика PNG");
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  if (!written) {
    // A loader has to be closed before its last reference goes, also after a failed write. The
    // first error is already held, so this close reports none.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail(error_text(error, "картинка не читается"));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns the pixbuf it returns; without this extra reference the image would go with
  // the loader on the next line.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf) return fail("картинка пуста");
  return pixbuf;
}

}  // namespace

Trays::Trays() = default;

Trays::~Trays() {
  for (auto& [_, item] : m_items) {
    if (item->menu) g_object_unref(item->menu);
    if (item->indicator) g_object_unref(item->indicator);
    if (!item->icon_file.empty()) g_remove(item->icon_file.c_str());
  }
  // g_rmdir removes only an empty folder, so the icon files have to be deleted first.
  if (!m_icon_dir.empty()) g_rmdir(m_icon_dir.c_str());
}

result<Trays::IconFile> Trays::save_icon(const std::string& id, const std::vector<std::uint8_t>& png) {
  BOOST_OUTCOME_TRY(auto pixbuf, decode_png(png));
  // The icon file lives in a private folder made for this process only.
  if (m_icon_dir.empty()) {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("kimur-zelt-tray-XXXXXX", &error);
    if (!dir) {
      g_object_unref(pixbuf);
      return fail(error_text(error, "нет папки для значка"));
    }
    m_icon_dir = dir;
    g_free(dir);
  }
  // The counter is shared by all items and grows with each attempt: id "agenda" gives
  // agenda-1.png, then agenda-2.png. A new icon therefore never overwrites the file the indicator
  // still shows.
  const std::string file = m_icon_dir + "/" + id + "-" + std::to_string(++m_icons_saved) + ".png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return fail(error_text(error, "значок не записан"));
  return IconFile{file};
}

result<void> Trays::create(const TrayOptions& options) {
  if (find(options.id)) return fail("значок " + options.id + " уже есть");
  BOOST_OUTCOME_TRY(auto saved, save_icon(options.id, options.icon_png));
  const std::string file = saved.path;

  auto item = std::make_unique<Item>();
  item->id = options.id;
  item->icon_file = file;
  item->on_menu = options.on_menu;
  // The icon is named by its absolute file, not by a theme folder: without
  // a status-area host the indicator falls back to a status icon, and that
  // fallback reads past the end of the icon theme's search path whenever a
  // theme folder is set.
  item->indicator = app_indicator_new(options.id.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!item->indicator) {
    // The item is not in the map yet, so the destructor would not find this file.
    g_remove(file.c_str());
    return fail("значок не создан");
  }
  app_indicator_set_title(item->indicator, options.tooltip.c_str());
  item->menu = gtk_menu_new();
  g_object_ref_sink(item->menu);
  app_indicator_set_menu(item->indicator, GTK_MENU(item->menu));
  app_indicator_set_status(item->indicator, APP_INDICATOR_STATUS_ACTIVE);

  m_items.emplace(options.id, std::move(item));
  // The id is listed only after the item is stored, so has answers true only for a finished item.
  // The lock covers the id list alone.
  std::lock_guard lock(m_ids_mutex);
  m_ids.push_back(options.id);
  return ok();
}

bool Trays::has(const std::string& id) {
  std::lock_guard lock(m_ids_mutex);
  return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end();
}

// Builds a whole new menu instead of editing the old one, so the handlers of earlier entries go
// with their widgets.
result<void> Trays::set_menu(const std::string& id, const std::vector<MenuItem>& items) {
  Item* item = find(id);
  if (!item) return fail("нет значка " + id);
  GtkWidget* menu = gtk_menu_new();
  // A new widget starts with a floating reference; sinking it makes the reference ours, to be
  // released when the next menu replaces this one.
  g_object_ref_sink(menu);
  for (const auto& entry : items) {
    GtkWidget* widget = nullptr;
    if (entry.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(widget, entry.enabled);
      // The widget name carries the item's id, which activate and menu read back.
      gtk_widget_set_name(widget, entry.id.c_str());
      g_signal_connect_data(
          widget, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* activation = static_cast<Activation*>(data);
            if (activation->item->on_menu) activation->item->on_menu(activation->id);
          }),
          new Activation{item, entry.id}, [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  // The indicator gets the new menu before our reference to the old one is dropped, so it is not
  // left pointing at a freed menu.
  app_indicator_set_menu(item->indicator, GTK_MENU(menu));
  g_object_unref(item->menu);
  item->menu = menu;
  return ok();
}

void Trays::set_title(const std::string& id, const std::string& title) {
  if (Item* item = find(id)) app_indicator_set_label(item->indicator, title.c_str(), "");
}

result<void> Trays::set_icon(const std::string& id, const std::vector<std::uint8_t>& png) {
  Item* item = find(id);
  if (!item) return fail("нет значка " + id);
  // When decoding or saving fails, this returns early and the old icon and its file stay in use.
  BOOST_OUTCOME_TRY(auto file, save_icon(id, png));
  app_indicator_set_icon_full(item->indicator, file.path.c_str(), "");
  // The old file goes only after the indicator has been given the new path.
  g_remove(item->icon_file.c_str());
  item->icon_file = file.path;
  return ok();
}

// Triggers the same signal as a user's click, so on_menu runs before this returns. With duplicate
// ids the first entry wins; false means no item or no match.
bool Trays::activate(const std::string& id, const std::string& item_id) {
  Item* item = find(id);
  if (!item) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(item->menu));
  GtkWidget* chosen = nullptr;
  for (GList* it = children; it && !chosen; it = it->next) {
    GtkWidget* widget = GTK_WIDGET(it->data);
    // Separators are skipped because they were given no id, and GTK would answer with their class
    // name.
    if (!GTK_IS_SEPARATOR_MENU_ITEM(widget) && item_id == gtk_widget_get_name(widget)) chosen = widget;
  }
  g_list_free(children);
  if (chosen) gtk_menu_item_activate(GTK_MENU_ITEM(chosen));
  return chosen != nullptr;
}

// Reads the entries back from the live widgets. Accelerators are not stored there, so that field
// stays empty.
std::vector<MenuItem> Trays::menu(const std::string& id) {
  std::vector<MenuItem> out;
  Item* item = find(id);
  if (!item) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(item->menu));
  for (GList* it = children; it; it = it->next) {
    GtkWidget* widget = GTK_WIDGET(it->data);
    MenuItem entry;
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      entry.separator = true;
    } else {
      entry.id = gtk_widget_get_name(widget);
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      entry.text = label ? label : "";
      // This is the entry's own flag, as set_menu set it, regardless of its parent's state.
      entry.enabled = gtk_widget_get_sensitive(widget);
    }
    out.push_back(std::move(entry));
  }
  g_list_free(children);
  return out;
}

std::string Trays::title(const std::string& id) {
  Item* item = find(id);
  if (!item) return {};
  const char* label = app_indicator_get_label(item->indicator);
  return label ? label : "";
}

Trays::Item* Trays::find(const std::string& id) {
  const auto it = m_items.find(id);
  return it == m_items.end() ? nullptr : it->second.get();
}

}  // namespace zelt::shell
