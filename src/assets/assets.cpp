/*
 * Answers page requests from a list of brotli streams held in memory. An entry only views its
 * bytes, which either outlive the table or sit in the string store that copies of a table share. A
 * request goes through lookup, which tries several spellings of the path, unpacks the first entry
 * found and labels it by that entry's extension. Nothing unpacked is kept, so a repeated request
 * decompresses again.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>

namespace zelt::assets {

namespace detail {
// Defined by the file that the build generates from the pages folder.
void add_embedded(Table& table);
}  // namespace detail

Table Table::embedded() {
  Table table;
  detail::add_embedded(table);
  return table;
}

void Table::add(std::string path, std::string_view brotli) {
  // A path added again replaces its entry, so a table can be built on the
  // embedded pages with some of them swapped.
  for (Entry& entry : m_entries) {
    if (entry.path == path) {
      // Only the view is swapped. A string that add_plain stored earlier stays in m_owned, so
      // table copies still pointing at it remain valid.
      entry.brotli = brotli;
      return;
    }
  }
  m_entries.push_back(Entry{std::move(path), brotli});
}

void Table::add_plain(std::string path, std::string_view plain) {
  if (!m_owned) m_owned = std::make_shared<std::deque<std::string>>();
  // A deque never moves its elements, so the views into it stay valid.
  const std::string& stored = m_owned->emplace_back(compress(plain));
  add(std::move(path), stored);
}

const Entry* Table::find(std::string_view path) const {
  const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&](const Entry& e) { return e.path == path; });
  // The pointer leads into m_entries, so adding a new path later may leave it dangling.
  return it == m_entries.end() ? nullptr : &*it;
}

std::optional<Asset> Table::lookup(std::string_view request_path) const {
  const std::string path(request_path);
  // For "/call" this tries "/call", "/call.html", "/call/index.html" and "/index.html", in that
  // order. An unknown "/x.png" therefore ends at the index page and is typed text/html, because
  // the type comes from the entry's path.
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    const Entry* entry = find(candidate);
    if (!entry) continue;
    auto bytes = decompress(entry->brotli);
    // A stream that does not unpack ends the lookup; later candidates are not tried in its place.
    if (!bytes) return std::nullopt;
    return Asset{entry->path, std::move(*bytes), content_type(entry->path)};
  }
  return std::nullopt;
}

std::string content_type(std::string_view path) {
  struct Row {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".wasm", "application/wasm"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The last dot counts only after the last slash: "/v1.2/readme" has its dot in a folder name and
  // gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string extension(path.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const auto& row : kTypes) {
      if (row.extension == extension) return std::string(row.type);
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> decompress(std::string_view brotli) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = brotli.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(brotli.data());
  // This starting value only lets the loop begin. Truncated input makes the decoder ask for more
  // input, which ends the loop and is refused below.
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::array<uint8_t, 64 * 1024> buffer;
    size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    rc = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Only the filled part of the buffer is appended: 150,000 bytes could arrive as 65,536, 65,536
    // and 18,928.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Anything but a complete stream (truncated, corrupt, trailing bytes) is no file.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string compress(std::string_view plain, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  // The size goes in as the room available and comes back as the bytes written, hence the resize
  // afterwards.
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace zelt::assets
