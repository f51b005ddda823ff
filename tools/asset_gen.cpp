// Build-time generator of the embedded asset table: compresses every file of
// the pages folder (and the extra files named on the command line) with
// brotli and writes a C++ source that adds them to the table. It also writes
// a dependency file naming every input and folder, so that a changed, added
// or removed page regenerates the table.
//
//   zelt_asset_gen OUT.cpp OUT.d PAGES_DIR [/path=FILE]...
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string path;  // in the table, beginning with "/"
  fs::path file;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Files of the pages folder that belong to its tests and tooling, not to the pages.
bool skipped_name(const std::string& name) {
  return name.empty() || name[0] == '.' || name == "node_modules" || name == "tests" ||
         name == "package.json" || name == "package-lock.json" || ends_with(name, ".md") ||
         ends_with(name, ".test.js") || ends_with(name, ".test.mjs");
}

void collect(const fs::path& root, const fs::path& dir, std::vector<Input>& inputs,
             std::vector<fs::path>& folders) {
  folders.push_back(dir);
  std::vector<fs::directory_entry> entries{fs::directory_iterator(dir), fs::directory_iterator()};
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (skipped_name(name)) continue;
    if (entry.is_directory()) {
      collect(root, entry.path(), inputs, folders);
    } else if (entry.is_regular_file()) {
      inputs.push_back(Input{"/" + fs::relative(entry.path(), root).generic_string(), entry.path()});
    }
  }
}

bool read(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

std::string compress(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// The bytes as a C++ string literal: printable characters as they are, every
// other byte as a three-digit octal escape (which never swallows the next character).
void write_literal(std::ostream& out, const std::string& bytes) {
  out << "\"";
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
    }
  }
  out << "\"";
}

std::string depfile_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: zelt_asset_gen OUT.cpp OUT.d PAGES_DIR [/path=FILE]...\n";
    return 2;
  }
  const fs::path out_file = argv[1];
  const fs::path dep_file = argv[2];
  const fs::path pages = argv[3];

  std::vector<Input> inputs;
  std::vector<fs::path> folders;
  if (!fs::is_directory(pages)) {
    std::cerr << "zelt_asset_gen: no pages folder " << pages << "\n";
    return 1;
  }
  collect(pages, pages, inputs, folders);
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || arg[0] != '/') {
      std::cerr << "zelt_asset_gen: bad extra file " << arg << "\n";
      return 2;
    }
    inputs.push_back(Input{arg.substr(0, eq), arg.substr(eq + 1)});
  }

  std::ostringstream code;
  code << "// Generated at build time from the pages folder; do not edit.\n"
       << "#include \"assets/assets.hpp\"\n\n"
       << "namespace zelt::assets::detail {\nnamespace {\n\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string plain;
    if (!read(inputs[i].file, plain)) {
      std::cerr << "zelt_asset_gen: cannot read " << inputs[i].file << "\n";
      return 1;
    }
    const std::string packed = compress(plain);
    if (packed.empty() && !plain.empty()) {
      std::cerr << "zelt_asset_gen: cannot compress " << inputs[i].file << "\n";
      return 1;
    }
    code << "// " << inputs[i].path << ": " << plain.size() << " bytes, " << packed.size()
         << " compressed\n";
    code << "constexpr char kFile" << i << "[] =\n    ";
    write_literal(code, packed);
    code << ";\n\n";
  }
  code << "}  // namespace\n\nvoid add_embedded(Table& table) {\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    code << "  table.add(\"" << inputs[i].path << "\", std::string_view(kFile" << i << ", sizeof kFile" << i
         << " - 1));\n";
  }
  code << "}\n\n}  // namespace zelt::assets::detail\n";

  // Written only when it changed, so an unchanged table is not compiled again.
  std::string old;
  if (!read(out_file, old) || old != code.str()) {
    std::ofstream out(out_file, std::ios::binary | std::ios::trunc);
    out << code.str();
    if (!out) {
      std::cerr << "zelt_asset_gen: cannot write " << out_file << "\n";
      return 1;
    }
  }

  std::ofstream dep(dep_file, std::ios::trunc);
  dep << depfile_escape(out_file.string()) << ":";
  for (const auto& input : inputs) dep << " \\\n  " << depfile_escape(fs::absolute(input.file).string());
  for (const auto& folder : folders) dep << " \\\n  " << depfile_escape(fs::absolute(folder).string());
  dep << "\n";
  return dep ? 0 : 1;
}
