#include "base/settings.hpp"
#include "zelt/api/room_link.hpp"
#include "zelt/api/web_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelt::api {
namespace {

const std::string kService(settings::kServiceOrigin);

struct LinkCase {
  std::string text;
  std::string origin;
  std::string room;
  std::optional<std::string> password;
  std::optional<std::string> psw;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.text; }

class LinkTable : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTable, Parses) {
  const auto& c = GetParam();
  const auto link = RoomLink::parse(c.text);
  ASSERT_TRUE(link) << c.text << ": " << link.error();
  EXPECT_EQ(link.value().origin, c.origin) << c.text;
  EXPECT_EQ(link.value().room, c.room) << c.text;
  EXPECT_EQ(link.value().password, c.password) << c.text;
  EXPECT_EQ(link.value().psw, c.psw) << c.text;
}

const std::string kShared = [] {
  // The share form of "secret" as the builder makes it, read back through a link.
  const auto url = share_url("https://zelt.kimur.ru", "r", std::string("secret"));
  return url.substr(url.find("psw=") + 4);
}();

INSTANTIATE_TEST_SUITE_P(
    Forms, LinkTable,
    ::testing::Values(
        // Room in the path; the last non-empty segment; default ports dropped.
        LinkCase{"https://zelt.kimur.ru/abc-123", "https://zelt.kimur.ru", "abc-123", {}, {}},
        LinkCase{"https://zelt.kimur.ru/rooms/abc/", "https://zelt.kimur.ru", "abc", {}, {}},
        LinkCase{"https://zelt.kimur.ru:443/abc", "https://zelt.kimur.ru", "abc", {}, {}},
        LinkCase{"http://zelt.kimur.ru:80/abc", "http://zelt.kimur.ru", "abc", {}, {}},
        LinkCase{"https://zelt.kimur.ru:8443/abc", "https://zelt.kimur.ru:8443", "abc", {}, {}},
        LinkCase{"HTTPS://Zelt.Kimur.RU/abc", "https://zelt.kimur.ru", "abc", {}, {}},
        // Percent escapes of the path stay as they stand.
        LinkCase{"https://zelt.kimur.ru/a%20b", "https://zelt.kimur.ru", "a%20b", {}, {}},
        // A host with non-ASCII letters in its ASCII form.
        LinkCase{"https://зелт.рф/abc", "https://xn--e1adn2a.xn--p1ai", "abc", {}, {}},
        // White space around and "&amp;" between parameters.
        LinkCase{"  https://zelt.kimur.ru/abc?x=1&amp;password=p1 \n", "https://zelt.kimur.ru", "abc", "p1", {}},
        // "password" beats "psw"; "psw" alone fills both.
        LinkCase{"https://zelt.kimur.ru/abc?psw=zz&password=p1", "https://zelt.kimur.ru", "abc", "p1", {}},
        LinkCase{"https://zelt.kimur.ru/abc?psw=notashareform", "https://zelt.kimur.ru", "abc", "notashareform",
                 "notashareform"},
        LinkCase{"https://zelt.kimur.ru/abc?psw=" + kShared, "https://zelt.kimur.ru", "abc", "secret",
                 "secret"},
        // The first "password" pair is empty: no password, so "psw" decides.
        LinkCase{"https://zelt.kimur.ru/abc?password=&password=p2&psw=q", "https://zelt.kimur.ru", "abc", "q", "q"},
        LinkCase{"https://zelt.kimur.ru/abc?password=&password=p2", "https://zelt.kimur.ru", "abc", {}, {}},
        // Form decoding of parameters.
        LinkCase{"https://zelt.kimur.ru/abc?password=a+b%26c", "https://zelt.kimur.ru", "abc", "a b&c", {}},
        // Room in the fragment, password from the fragment's query.
        LinkCase{"https://zelt.kimur.ru/#/room/xyz?password=p3", "https://zelt.kimur.ru", "xyz", "p3", {}},
        LinkCase{"https://zelt.kimur.ru#/room/xyz", "https://zelt.kimur.ru", "xyz", {}, {}},
        LinkCase{"https://zelt.kimur.ru/#/xyz/?psw=plain", "https://zelt.kimur.ru", "xyz", "plain", "plain"},
        // An empty fragment password is the empty password, unlike the main query.
        LinkCase{"https://zelt.kimur.ru/#/xyz?password=", "https://zelt.kimur.ru", "xyz", "", {}},
        // The main query's password beats the fragment's.
        LinkCase{"https://zelt.kimur.ru/?password=main#/xyz?password=frag", "https://zelt.kimur.ru", "xyz", "main", {}},
        // A room in the path ignores the fragment and its password.
        LinkCase{"https://zelt.kimur.ru/abc#/xyz?password=frag", "https://zelt.kimur.ru", "abc", {}, {}},
        // "zelt" links.
        LinkCase{"zelt://join?id=r1", kService, "r1", {}, {}},
        LinkCase{"zelt://join?roomId=r2&password=p", kService, "r2", "p", {}},
        LinkCase{"ZELT://join?room=a&id=b", kService, "a", {}, {}},
        LinkCase{"zelt:?id=r3", kService, "r3", {}, {}},
        LinkCase{"zelt://join?id=r4@stand.example:8443", "https://stand.example:8443", "r4", {}, {}},
        LinkCase{"zelt://join?id=r5@", "https://", "r5", {}, {}},
        LinkCase{"zelt://join?id=r6%40host", "https://host", "r6", {}, {}}));

struct ErrorCase {
  const char* text;
  const char* error;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.text; }

class LinkErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(LinkErrors, Fails) {
  const auto& c = GetParam();
  const auto link = RoomLink::parse(c.text);
  ASSERT_FALSE(link) << c.text;
  EXPECT_EQ(link.error(), c.error) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LinkErrors,
    ::testing::Values(ErrorCase{"zelt://join?id=@h", "в ссылке zelt:// пустой id встречи"},
                      ErrorCase{"zelt://join?x=1", "в ссылке zelt:// нет id встречи"},
                      ErrorCase{"zelt://join?id=&room=r", "в ссылке zelt:// нет id встречи"},
                      ErrorCase{"ftp://zelt.kimur.ru/abc", "это не ссылка на встречу Zelt (ftp://)"},
                      ErrorCase{"MAILTO:someone@kimur.ru", "это не ссылка на встречу Zelt (mailto://)"},
                      ErrorCase{"https://zelt.kimur.ru/", "в ссылке нет комнаты"},
                      ErrorCase{"https://zelt.kimur.ru/#/?password=x", "в ссылке нет комнаты"},
                      ErrorCase{"https://zelt.kimur.ru", "в ссылке нет комнаты"}));

TEST(LinkErrors, NotAnAbsoluteAddressNamesTheParser) {
  for (const char* text : {"abc", "/room/abc", "", "https://zel t.kimur.ru:99999999/a"}) {
    const auto link = RoomLink::parse(text);
    ASSERT_FALSE(link) << text;
    EXPECT_EQ(link.error().rfind("ссылка: ", 0), 0u) << text << " → " << link.error();
  }
}

TEST(ShareUrl, PlainRoomWithoutPassword) {
  EXPECT_EQ(share_url("https://zelt.kimur.ru//", "abc", std::nullopt), "https://zelt.kimur.ru/abc");
  EXPECT_EQ(share_url("https://zelt.kimur.ru", "abc", std::string()), "https://zelt.kimur.ru/abc");
}

TEST(ShareUrl, LengthDigitAndSize) {
  const auto form = [](const std::string& password) {
    const auto url = share_url("https://h", "r", password);
    return form_decode(url.substr(url.find("psw=") + 4));
  };
  // One byte repeats against all 18 key bytes: 19 bytes, 26 Base64 characters.
  EXPECT_EQ(form("x").size(), 26u);
  const auto first_byte = [&](const std::string& password) {
    std::string text = form(password);
    // The first Base64 quartet holds the digit in its first byte.
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto v0 = alphabet.find(text[0]), v1 = alphabet.find(text[1]);
    return static_cast<char>((v0 << 2) | (v1 >> 4));
  };
  EXPECT_EQ(first_byte("x"), '1');
  EXPECT_EQ(first_byte(std::string(9, 'a')), '9');
  EXPECT_EQ(first_byte(std::string(10, 'a')), 'a');
  EXPECT_EQ(first_byte(std::string(35, 'a')), 'z');
  // 36 bytes and more travel as they are (form-encoded).
  const std::string long_password(36, 'q');
  EXPECT_EQ(share_url("https://h/", "r", long_password), "https://h/r?psw=" + long_password);
}

// Every printable password of 1 to 35 characters comes back whole through a
// parsed share link.
TEST(ShareUrl, RoundTripEveryPrintablePassword) {
  int checked = 0;
  for (size_t length = 1; length <= 35; ++length) {
    for (int start = 32; start <= 126; ++start) {
      std::string password;
      for (size_t i = 0; i < length; ++i) password += static_cast<char>(32 + (start - 32 + i * 37) % 95);
      const auto url = share_url("https://zelt.kimur.ru", "room", password);
      const auto link = RoomLink::parse(url);
      ASSERT_TRUE(link) << url;
      ASSERT_EQ(link.value().password, password) << url;
      ASSERT_EQ(link.value().psw, password) << url;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 35 * 95);
}

TEST(ShareUrl, PasswordsTheScrambleCannotCarryComeBackWhole) {
  for (const std::string& password :
       std::vector<std::string>{"пароль", "with space", "a&b#c%d+e", std::string(40, '#'), std::string(36, ' ') + "x", "tab\tchar"}) {
    const auto link = RoomLink::parse(share_url("https://zelt.kimur.ru", "room", password));
    ASSERT_TRUE(link) << password;
    EXPECT_EQ(link.value().password, password);
  }
}

TEST(DecodePsw, AnswersTheTextWhenItIsNoShareForm) {
  for (const char* text : {"not base64!", "a.b", "",
                           "MA",    // the digit "0"
                           "Lw",    // a first byte "/" that is no base-36 digit
                           "OQ"}) {  // the digit 9 with no bytes after it
    EXPECT_EQ(decode_psw(text), text) << text;
  }
  // A digit that asks for more bytes than follow.
  EXPECT_EQ(decode_psw("ejEy"), "ejEy");
}

TEST(DecodePsw, SpacesStandForPlus) {
  // Find a share form with a "+" in it and pass it with the "+" as space.
  for (int c = 33; c <= 126; ++c) {
    const std::string password(3, static_cast<char>(c));
    const auto url = share_url("https://h", "r", password);
    std::string form = form_decode(url.substr(url.find("psw=") + 4));
    if (form.find('+') == std::string::npos) continue;
    for (auto& ch : form) {
      if (ch == '+') ch = ' ';
    }
    EXPECT_EQ(decode_psw(form), password);
    return;
  }
  GTEST_SKIP() << "no share form with '+' among the samples";
}

}  // namespace
}  // namespace zelt::api
