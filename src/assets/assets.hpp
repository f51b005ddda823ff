// The embedded pages: every file of the pages folder, brotli-compressed when
// the program is built and carried inside the executable. The shell serves
// every page load of its windows from this table.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelt::assets {

struct Entry {
  std::string path;         // begins with "/"
  std::string_view brotli;  // the compressed bytes
};

// A file handed to a web view.
struct Asset {
  std::string path;          // the entry that answered
  std::string bytes;         // decompressed
  std::string content_type;  // from the entry's extension
};

// A read-only table of compressed files. Copies share the stored bytes.
class Table {
 public:
  // The table generated from the pages folder when the program was built.
  static Table embedded();

  // Adds an entry whose bytes live for the whole process (the generated data);
  // an entry of the same path is replaced.
  void add(std::string path, std::string_view brotli);
  // Compresses the plain bytes into storage owned by the table.
  void add_plain(std::string path, std::string_view plain);

  const Entry* find(std::string_view path) const;
  const std::vector<Entry>& entries() const { return m_entries; }

  // The page lookup: the path, the path with ".html", the path with
  // "/index.html", then "/index.html"; the first entry that exists is
  // decompressed. Nothing only when even the loading page is missing or an
  // entry does not decompress.
  std::optional<Asset> lookup(std::string_view request_path) const;

 private:
  std::vector<Entry> m_entries;
  std::shared_ptr<std::deque<std::string>> m_owned;
};

// The content type that a web view gets for a path, by its extension.
std::string content_type(std::string_view path);

// Plain brotli (RFC 7932) in both directions.
std::optional<std::string> decompress(std::string_view brotli);
std::string compress(std::string_view plain, int quality = 11);

// The content-security policy sent with every embedded file: only the pages'
// own resources, and media streams over https (the call page's webinar
// player); inline style is allowed, inline script is not.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' blob: data: https:; font-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace zelt::assets
