/*
 * Holds the JSON reader to the results of nlohmann's parser, with a limit on nesting added. The
 * reader has two entrances: read gives a value or an error text and can report events to a
 * callback, while parse gives a bare value that is discarded on refusal. Generated texts probe
 * both sides of the depth limit, and fixed ones cover values, syntax errors and the order of
 * events. The last test does not run the reader but searches the source tree for parsing calls
 * made elsewhere.
 */
#include "base/json_input.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using zelt::json_input::kMaxDepth;

// Three levels give [[[]]]: the innermost array is empty, so the depth is exactly the number of
// levels.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// {"a":{"a":...{"a":1}...}}
std::string nested_objects(int levels) {
  // Two levels give {"a":{"a":1}}. The 1 is no container and adds no depth, and without spaces the
  // text is just what dump() prints.
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += '1';
  text += std::string(levels, '}');
  return text;
}

TEST(JsonInput, NestingUpToTheLimitIsReadAndCanBeWalked) {
  for (const auto& text : {nested_arrays(kMaxDepth), nested_objects(kMaxDepth)}) {
    auto value = zelt::json_input::read(text);
    ASSERT_TRUE(value) << value.error();
    // Copying, comparing and printing all recurse through the value.
    const json copy = value.value();
    EXPECT_EQ(copy, value.value());
    EXPECT_EQ(copy.dump(), text);
  }
}

// The first two texts are one level past the limit, to fix the boundary; the other two are far
// beyond it.
TEST(JsonInput, DeeperNestingIsRefusedLikeMalformedText) {
  // A 40 KB signalling frame nested 20,000 levels deep.
  for (const auto& text : {nested_arrays(kMaxDepth + 1), nested_objects(kMaxDepth + 1), nested_arrays(20000),
                           nested_objects(20000)}) {
    auto value = zelt::json_input::read(text);
    ASSERT_FALSE(value);
    // The texts are well formed, so the error has to speak of nesting: a syntax message would mean
    // they failed for another reason.
    EXPECT_NE(value.error().find("вложенность"), std::string::npos) << value.error();
    EXPECT_TRUE(zelt::json_input::parse(text).is_discarded());
  }
  // Depth counts open containers, not how many a text holds side by side.
  EXPECT_TRUE(zelt::json_input::read("[" + nested_arrays(kMaxDepth - 1) + "," + nested_arrays(kMaxDepth - 1) + "]"));
}

// The values read are those of nlohmann's own parser, repeated keys and
// all.
TEST(JsonInput, ValuesAreThoseOfNlohmannsParser) {
  // 18446744073709551615 is 2^64 - 1, the largest number that still fits an unsigned 64-bit
  // integer. The last texts are bare scalars, which are complete JSON texts too.
  for (const std::string text : {R"({"a":1,"a":2,"b":[true,false,null,-5,18446744073709551615,1.5e3,"x\u00e9"],"c":{}})",
                                 R"([[],{},[{}],"",0])", "7", R"("just text")"}) {
    EXPECT_EQ(zelt::json_input::parse(text), json::parse(text)) << text;
  }
  // Wide but shallow: 20,000 objects side by side never open more than two containers at once, so
  // the depth limit must not touch them.
  json many = json::array();
  for (int i = 0; i < 20'000; ++i) many.push_back({{"speaker", "S"}, {"start", i}});
  EXPECT_EQ(zelt::json_input::parse(many.dump()), many);
}

TEST(JsonInput, SyntaxErrorsAreRefusedWithTheParsersReason) {
  // In the last text a complete object is followed by more characters: the whole input has to be
  // one value, not just its beginning.
  for (const std::string text : {"", "{", "[1,]", "nul", "{\"a\":1} x"}) {
    auto value = zelt::json_input::read(text);
    ASSERT_FALSE(value) << text;
    EXPECT_FALSE(value.error().empty());
    EXPECT_TRUE(zelt::json_input::parse(text).is_discarded()) << text;
  }
  // The parentheses keep the commas inside the braces from splitting the macro's arguments. The
  // inner braces make an array, the outer ones an object with one key.
  EXPECT_EQ(zelt::json_input::parse(R"({"a":[1,"б",null]})"), (json{{"a", {1, "б", nullptr}}}));
}

TEST(JsonInput, TheCallbackSeesEveryEventAndItsExceptionsPassThrough) {
  // Unrelated to std::exception, so the check passes only if the very type thrown in the callback
  // comes out of read.
  struct Stop {};
  std::vector<std::string> seen;
  auto value = zelt::json_input::read(R"({"a":1,"b":{"c":[2]}})", [&](int depth, json::parse_event_t event, const json& parsed) {
    seen.push_back(std::to_string(depth) + " " + std::to_string(static_cast<int>(event)) + " " + parsed.dump());
  });
  ASSERT_TRUE(value);
  using E = json::parse_event_t;
  // Builds the same text as the callback above: depth, number of the event, printed value. Start
  // events have no value yet and print as <discarded>.
  auto line = [](int depth, E event, const char* parsed) {
    return std::to_string(depth) + " " + std::to_string(static_cast<int>(event)) + " " + parsed;
  };
  // A container starts and ends at the depth outside it, and its contents are one deeper: the root
  // is at 0, "b" and its object at 1, "c" and its array at 2, the number 2 at 3.
  EXPECT_EQ(seen, (std::vector<std::string>{line(0, E::object_start, "<discarded>"), line(1, E::key, R"("a")"),
                                            line(1, E::value, "1"), line(1, E::key, R"("b")"),
                                            line(1, E::object_start, "<discarded>"), line(2, E::key, R"("c")"),
                                            line(2, E::array_start, "<discarded>"), line(3, E::value, "2"),
                                            line(2, E::array_end, "[2]"), line(1, E::object_end, R"({"c":[2]})"),
                                            line(0, E::object_end, R"({"a":1,"b":{"c":[2]}})")}));
  EXPECT_THROW(zelt::json_input::read("[1]", [](int, json::parse_event_t, const json&) { throw Stop{}; }), Stop);
}

// Every text from outside is parsed through the reader above: a parse
// anywhere else has no depth limit. The sources are searched for nlohmann's
// parsing entry points; only the reader itself may call them.
TEST(JsonInput, NoOtherCodeParsesJson) {
  namespace fs = std::filesystem;
  // path below the source root → why it may parse
  const std::map<std::string, std::string> allowed = {
      {"src/base/json_input.cpp", "the reader itself"},
  };
  // The word boundary after the function names lets json::parse_event_t through, since an
  // underscore continues the word. The _json literal and operator>> are listed because they parse
  // without naming a function.
  const std::regex entry(R"((json|basic_json\s*<[^>]*>)\s*::\s*(parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bson|from_bjdata)\b|"\s*_json\b|operator\s*>>)");
  const fs::path root = ZELT_TEST_SOURCE_DIR;
  std::vector<std::string> found;
  size_t files = 0;
  for (const char* top : {"src", "native", "helpers"}) {
    for (const auto& entry_file : fs::recursive_directory_iterator(root / top)) {
      const auto ext = entry_file.path().extension();
      if (!entry_file.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".c")) continue;
      ++files;
      // Relative and with forward slashes, to match the keys of the allowed map.
      const std::string relative = fs::relative(entry_file.path(), root).generic_string();
      if (allowed.count(relative)) continue;
      std::ifstream in(entry_file.path());
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        const auto code = line.find_first_not_of(" \t");
        // Only lines that begin with // after their indentation are passed over; code with a
        // comment behind it is still searched.
        if (code != std::string::npos && line.compare(code, 2, "//") == 0) continue;
        if (std::regex_search(line, entry)) found.push_back(relative + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  // Without a lower bound, a search that looked at hardly any files would find nothing and pass.
  EXPECT_GT(files, 100u);
  EXPECT_TRUE(found.empty()) << "JSON parsed outside zelt::json_input:\n" << testing::PrintToString(found);
}

}  // namespace
