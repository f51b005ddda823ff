// Reading the service's answers and masking what is logged of them.
#include "zelt/api/api.hpp"
#include "zelt/api/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using zelt::api::field;
using zelt::api::read_json;
using zelt::api::redacted;

// The address is fixed because error texts quote it; the expected texts below repeat it.
zelt::http::Response response(unsigned status, std::string body, std::vector<zelt::http::Header> headers = {}) {
  zelt::http::Response r;
  r.status = status;
  r.url = "https://zelt.kimur.ru/room/owned";
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The 700 counts bytes. Cyrillic letters take two each, so the finished page has 726 bytes but 406
// characters: a limit of 500 characters leaves it whole, while one of 500 bytes would cut it.
std::string html_page() {
  std::string page = "<html><body>";
  while (page.size() < 700) page += "Сервис недоступен. ";
  return page + "</body></html>";
}

// Steps over whole UTF-8 characters by their first byte, one to three bytes long, so the cut
// cannot split a letter. Four-byte characters are not provided for, and the texts here have none.
std::string first_chars(const std::string& text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
  }
  return text.substr(0, i);
}

TEST(ReadJson, SuccessfulAnswers) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    json expected;
  };
  // A 2xx body that is not JSON is no error: it becomes a JSON string, and an empty body an empty
  // one. Callers therefore have to check the type of what they get.
  const std::vector<Case> cases = {
      {"JSON object", 200, R"({"rooms":[1,2]})", json{{"rooms", {1, 2}}}},
      {"JSON with white space", 201, " [1, 2] \n", json{1, 2}},
      {"empty body with 204", 204, "", json("")},
      {"HTML with 200: the first 500 characters as a string", 200, html_page(),
       json(first_chars(html_page(), 500))},
      {"text", 299, "ok", json("ok")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = read_json(response(c.status, c.body));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value.value(), c.expected);
  }
}

TEST(ReadJson, ErrorTexts) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::vector<zelt::http::Header> headers;
    std::string expected;
  };
  const std::string url = "https://zelt.kimur.ru/room/owned";
  // Outside 2xx the text gives the status, the address, the server header and the body. The header
  // is found in either case of its name; quotes, backslashes and tabs in it are escaped, and a
  // character beyond visible ASCII empties it. A JSON body is masked and its keys sorted, so
  // "error", sent first, ends up last.
  const std::vector<Case> cases = {
      {"HTML with 502", 502, html_page(), {{"Server", "nginx"}},
       "HTTP 502 Bad Gateway (" + url + ", server \"nginx\"): " + json(first_chars(html_page(), 500)).dump()},
      {"JSON with secrets", 401, R"({"error":"denied","accessToken":"abc","data":{"Password":"p","n":1}})",
       {{"server", "a\"b\\c\td"}},
       "HTTP 401 Unauthorized (" + url + R"(, server "a\"b\\c\td"): {"accessToken":"***","data":{"Password":"***","n":1},"error":"denied"})"},
      {"no server header", 500, "", {}, "HTTP 500 Internal Server Error (" + url + R"(, server ""): "")"},
      {"server header beyond visible ASCII", 503, "x", {{"Server", "nginx\x7F"}},
       "HTTP 503 Service Unavailable (" + url + R"(, server ""): "x")"},
      {"unknown status", 599, "{}", {}, "HTTP 599 <unknown status code> (" + url + R"(, server ""): {})"},
      {"redirect not followed", 302, "", {}, "HTTP 302 Found (" + url + R"(, server ""): "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = read_json(response(c.status, c.body, c.headers));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), c.expected);
  }
}

TEST(ReadJson, UnreadableBodyGivesTheClientsText) {
  auto r = response(200, "partial");
  // With status 200 the text "partial" alone would pass as a string. The reading error takes
  // precedence and is handed on word for word.
  r.body_error = "чтение ответа https://zelt.kimur.ru/room/owned: stream truncated";
  const auto value = read_json(r);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), *r.body_error);
}

TEST(ReadJson, DeclaredCharsetIsDecoded) {
  // "да" in windows-1251.
  const auto value = read_json(response(200, "\xE4\xE0", {{"Content-Type", "text/plain; charset=windows-1251"}}));
  ASSERT_TRUE(value);
  EXPECT_EQ(value.value(), json("да"));
}

TEST(Redact, Table) {
  struct Case {
    const char* name;
    json value;
    std::string expected;
  };
  // A key is secret when it contains a secret word, as "userPassword" does. Its value is masked if
  // it is a string; objects are searched inside, and "access" under "tokens" stays because the
  // outer key does not pass its secrecy down. After "psw=" everything to the end of the string
  // goes, including "&x=2". The Cyrillic "ТОКЕН" is a different word from the Latin one.
  const std::vector<Case> cases = {
      {"secret keys in any case, at any depth",
       json::parse(R"({"TOKEN":"a","refresh_token":"b","x":{"userPassword":"c","ClientSecret":"d","ok":"e"}})"),
       R"({"TOKEN":"***","refresh_token":"***","x":{"ClientSecret":"***","ok":"e","userPassword":"***"}})"},
      {"a number under a secret key stays", json::parse(R"({"token":5})"), R"({"token":5})"},
      {"an object under a secret key is masked inside",
       json::parse(R"({"tokens":{"access":"a","secretKey":"s"}})"),
       R"({"tokens":{"access":"a","secretKey":"***"}})"},
      {"psw= cut everywhere, case-sensitive",
       json::parse(R"({"link":"https://z/r?id=1&psw=abc&x=2","list":["a psw=1","PSW=2"]})"),
       R"({"link":"https://z/r?id=1&psw=***","list":["a psw=***","PSW=2"]})"},
      {"keys in ascending order", json::parse(R"({"b":1,"a":2})"), R"({"a":2,"b":1})"},
      {"plain values", json("x"), R"("x")"},
      {"Unicode lower case of the key", json::parse(R"({"ТОКЕН":"a","PASSWORD":"b"})"),
       R"({"PASSWORD":"***","ТОКЕН":"a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redacted(c.value), c.expected);
  }
}

TEST(Field, TopLevelThenData) {
  const auto v = [](const char* text) { return json::parse(text); };
  EXPECT_EQ(field(v(R"({"token":"a","data":{"token":"b"}})"), "token"), "a");
  EXPECT_EQ(field(v(R"({"data":{"token":"b"}})"), "token"), "b");
  // A top-level member that is not a string hides "data".
  EXPECT_EQ(field(v(R"({"token":5,"data":{"token":"b"}})"), "token"), std::nullopt);
  // A "data" that is not an object is passed over, and so is an answer that is an array: both give
  // nullopt and do not throw.
  EXPECT_EQ(field(v(R"({"data":"token"})"), "token"), std::nullopt);
  EXPECT_EQ(field(v(R"({"data":{"token":1}})"), "token"), std::nullopt);
  EXPECT_EQ(field(v(R"(["token"])"), "token"), std::nullopt);
  // An empty string counts as found, so callers must tell it from nullopt themselves.
  EXPECT_EQ(field(v(R"({"token":""})"), "token"), "");
}

TEST(Base64Lite, DecodeAndEncode) {
  using zelt::api::base64_lite::decode_url;
  using zelt::api::base64_lite::encode;
  // Seven characters carry 42 bits: five bytes and two bits over, which are dropped. Padding is
  // therefore not needed.
  EXPECT_EQ(decode_url("aGVsbG8"), "hello");
  EXPECT_EQ(decode_url("aGVsbG8="), "hello");
  // Reading stops at the first "=", so what follows is not even checked, whereas a foreign
  // character before it spoils the whole text.
  EXPECT_EQ(decode_url("aGVsbG8=garbage!"), "hello");
  // Both alphabets are accepted, even mixed in one text: "-" equals "+" and "_" equals "/".
  EXPECT_EQ(decode_url("-_-_"), decode_url("+/+/"));
  EXPECT_EQ(decode_url("+_"), decode_url("-/"));
  EXPECT_EQ(decode_url("aGVs bG8"), std::nullopt);
  EXPECT_EQ(decode_url("aGVs.bG8"), std::nullopt);
  EXPECT_EQ(decode_url(""), "");
  EXPECT_EQ(decode_url("a"), "");  // six bits: no byte
  EXPECT_EQ(encode("ab"), "YWI=");
  EXPECT_EQ(encode("a"), "YQ==");
  EXPECT_EQ(encode("abc"), "YWJj");
  EXPECT_EQ(encode(""), "");
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  // Covers every byte value. encode writes the standard alphabet with padding, and decode_url must
  // read that as well.
  EXPECT_EQ(decode_url(encode(all)), all);
}

TEST(SessionJson, WritesTokenBeforeCookies) {
  // The quote inside the token checks the escaping. Cookies are written as pairs in an array,
  // which keeps their order.
  const zelt::api::Session session{"t\"1", {{"a", "1"}, {"b", "2"}}};
  EXPECT_EQ(zelt::api::session_json(session), R"({"token":"t\"1","cookies":[["a","1"],["b","2"]]})");
  EXPECT_EQ(zelt::api::session_json({"t", {}}), R"({"token":"t","cookies":[]})");
  EXPECT_EQ(zelt::api::read_session(zelt::api::session_json(session)).value(), session);
}

TEST(SessionJson, Reading) {
  using zelt::api::read_session;
  EXPECT_EQ(read_session(R"({"token":"t"})").value(), (zelt::api::Session{"t", {}}));
  // The order of members, unknown members and white space around the object do not matter.
  EXPECT_EQ(read_session(" {\"cookies\":[[\"n\",\"v\"]],\"token\":\"t\",\"extra\":{\"x\":[1]}} \r\n\t").value(),
            (zelt::api::Session{"t", {{"n", "v"}}}));
  struct Bad {
    const char* name;
    const char* text;
  };
  // A parsed JSON object holds a name once, so a repeated "token" or "cookies" would vanish
  // unnoticed; the reader has to catch it while reading. Wrong types and text after the object are
  // refused too, each with an error text that is not empty.
  for (const auto& bad : std::vector<Bad>{
           {"no token", R"({"cookies":[]})"},
           {"token twice", R"({"token":"a","token":"b"})"},
           {"cookies twice", R"({"token":"a","cookies":[],"cookies":[]})"},
           {"token not a string", R"({"token":1})"},
           {"a cookie of three", R"({"token":"a","cookies":[["a","b","c"]]})"},
           {"a cookie value not a string", R"({"token":"a","cookies":[["a",1]]})"},
           {"trailing text", R"({"token":"a"} x)"},
           {"not JSON", "token"},
           {"not an object", R"(["token"])"},
       }) {
    SCOPED_TRACE(bad.name);
    const auto session = read_session(bad.text);
    ASSERT_FALSE(session);
    EXPECT_FALSE(session.error().empty());
  }
  // A repeated member that is not read does no harm.
  EXPECT_TRUE(read_session(R"({"token":"a","x":1,"x":2})"));
}

}  // namespace
