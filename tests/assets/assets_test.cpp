/*
 * Checks the table that answers page requests: how entries are added and replaced, how a request
 * path finds its entry, how the content type follows from the name and how packed data is opened.
 * The first tests use a small table whose contents are single words, so the bytes tell which entry
 * answered. The last two take the table from build_config() and so depend on what the build
 * embedded. A lookup falls back to the loading page, which is why they check the path or the
 * content and not only that something was found.
 */
#include "assets/assets.hpp"
#include "zelt/app/config.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using zelt::assets::Table;

// The entries are chosen so that each step of the lookup has something to find: an exact path, a
// name that needs ".html", a folder with an index page and the loading page at the root.
Table sample_table() {
  Table table;
  table.add_plain("/index.html", "loading");
  table.add_plain("/zelt.html", "meetings");
  table.add_plain("/zelt-recordings.html", "recordings");
  table.add_plain("/help/index.html", "help");
  table.add_plain("/app.js", "code");
  return table;
}

TEST(Assets, APathAddedAgainReplacesItsEntry) {
  Table table = sample_table();
  table.add_plain("/zelt.html", "fixture");
  // Still five entries and not six, so the old one is replaced and cannot be found in front of the
  // new one.
  EXPECT_EQ(table.entries().size(), 5u);
  const auto asset = table.lookup("/zelt");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->bytes, "fixture");
}

TEST(Assets, LookupTriesThePathThenHtmlThenIndexThenTheLoadingPage) {
  const Table table = sample_table();
  struct Case {
    const char* request;
    const char* entry;
    const char* bytes;
  };
  // "/help" shows the order: there is no "/help" and no "/help.html", so "/help/index.html"
  // answers. Names are compared with their case, so "/ZELT" does not find "/zelt.html" and ends at
  // the loading page, like the empty path.
  const Case cases[] = {
      {"/zelt-recordings", "/zelt-recordings.html", "recordings"},
      {"/zelt-recordings.html", "/zelt-recordings.html", "recordings"},
      {"/zelt", "/zelt.html", "meetings"},
      {"/help", "/help/index.html", "help"},
      {"/app.js", "/app.js", "code"},
      {"/", "/index.html", "loading"},
      {"/nothing/here", "/index.html", "loading"},
      {"/ZELT", "/index.html", "loading"},
      {"", "/index.html", "loading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto asset = table.lookup(c.request);
    ASSERT_TRUE(asset);
    // A request for an unknown page also gets an asset, so only the path shows whether the page
    // itself or the fallback answered.
    EXPECT_EQ(asset->path, c.entry);
    EXPECT_EQ(asset->bytes, c.bytes);
  }
  EXPECT_EQ(table.lookup("/zelt")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(table.lookup("/app.js")->content_type, "text/javascript; charset=utf-8");
}

// The extension is compared without regard to case, as "/i/x.PNG" shows, and is taken from the
// last part of the path: the dot in "/dir.v2/noext" does not count. Without a known extension the
// type is plain bytes.
TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/a.html", "text/html; charset=utf-8"},   {"/a.css", "text/css; charset=utf-8"},
      {"/a.mjs", "text/javascript; charset=utf-8"}, {"/fonts/PTSerif-Bold.ttf", "font/ttf"},
      {"/fonts/PTSerif-OFL.txt", "text/plain; charset=utf-8"}, {"/i/x.PNG", "image/png"},
      {"/i.svg", "image/svg+xml"},               {"/a.json", "application/json"},
      {"/noext", "application/octet-stream"},     {"/dir.v2/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(zelt::assets::content_type(c.path), c.type) << c.path;
}

// The packed data must be exactly one complete stream. One byte less or one byte more gives
// nothing, so a damaged entry is not served in part.
TEST(Assets, BrokenEntriesAnswerNothing) {
  EXPECT_FALSE(zelt::assets::decompress("not brotli at all"));
  const std::string packed = zelt::assets::compress("hello");
  EXPECT_EQ(zelt::assets::decompress(packed), "hello");
  EXPECT_FALSE(zelt::assets::decompress(packed.substr(0, packed.size() - 1)));
  EXPECT_FALSE(zelt::assets::decompress(packed + "x"));
  // The fallback is itself an entry, so a table without "/index.html" has nothing to answer with.
  Table empty;
  EXPECT_FALSE(empty.lookup("/index.html"));
}

TEST(Assets, EmbeddedTableCarriesTheLoadingPageAndTheFont) {
  const auto config = zelt::app::build_config();
  ASSERT_TRUE(config) << config.error();
  const Table& table = config.value().assets;

  const auto loading = table.lookup("/no-such-page");
  ASSERT_TRUE(loading);
  EXPECT_EQ(loading->path, "/index.html");
  EXPECT_NE(loading->bytes.find("Вход…"), std::string::npos);
  EXPECT_NE(loading->bytes.find("<script src=\"/index.js\">"), std::string::npos);
  const auto script = table.lookup("/index.js");
  ASSERT_TRUE(script);
  // A missing script would be answered with the loading page, so the content has to be checked as
  // well as the result.
  EXPECT_NE(script->bytes.find("window.kimurLoading"), std::string::npos);

  // The same file that the build took from fonts-paratype, byte for byte.
  const auto font = table.lookup("/fonts/PTSerif-Bold.ttf");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->content_type, "font/ttf");
  // Reads the installed font at test time, so the machine that runs the tests needs the same font
  // package as the build.
  EXPECT_EQ(font->bytes, zelt::testing::read_file("/usr/share/fonts/truetype/paratype/PTF75F.ttf"));
  ASSERT_TRUE(table.lookup("/fonts/PTSerif-OFL.txt"));
  EXPECT_NE(table.lookup("/fonts/PTSerif-OFL.txt")->bytes.find("ParaType"), std::string::npos);

  // Nothing of the pages' tests or tooling is carried, and every entry opens.
  for (const auto& entry : table.entries()) {
    EXPECT_EQ(entry.path.front(), '/');
    EXPECT_EQ(entry.path.find("node_modules"), std::string::npos) << entry.path;
    EXPECT_EQ(entry.path.find("package.json"), std::string::npos) << entry.path;
    // Opens each entry now, because a damaged one would otherwise show only when its page is
    // requested.
    EXPECT_TRUE(zelt::assets::decompress(entry.brotli)) << entry.path;
  }
}

TEST(Assets, EmbeddedTableCarriesThePagesWithoutANativeSide) {
  const auto config = zelt::app::build_config();
  ASSERT_TRUE(config) << config.error();
  const Table& table = config.value().assets;
  const std::pair<const char*, const char*> pages[] = {
      {"/offline.html", "Кимур — без сети"},   {"/permissions.html", "Доступы Zevire"},
      {"/stand.html", "Тестовый стенд"},       {"/regression.html", "Регресс Zevire"},
      {"/zaziririz.html", "Скачать из КвонВидео"}, {"/record-reminder.html", "Записать встречу?"},
  };
  for (const auto& [path, title] : pages) {
    // Cuts off the five characters of ".html", so "/stand.html" is also requested as "/stand".
    // Both forms must lead to the same entry.
    const std::string bare = std::string(path).substr(0, std::string(path).size() - 5);
    for (const std::string& request : {std::string(path), bare}) {
      SCOPED_TRACE(request);
      const auto page = table.lookup(request);
      ASSERT_TRUE(page);
      // Rules out the loading page, which would also be found and has the same content type.
      EXPECT_EQ(page->path, path);
      EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
      EXPECT_NE(page->bytes.find(std::string("<title>") + title + "</title>"), std::string::npos);
    }
  }
}

}  // namespace
