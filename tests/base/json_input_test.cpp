#include "base/json_input.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using zelt::json_input::kMaxDepth;

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// {"a":{"a":...{"a":1}...}}
std::string nested_objects(int levels) {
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

TEST(JsonInput, DeeperNestingIsRefusedLikeMalformedText) {
  // A 40 KB signalling frame nested 20,000 levels deep.
  for (const auto& text : {nested_arrays(kMaxDepth + 1), nested_objects(kMaxDepth + 1), nested_arrays(20000),
                           nested_objects(20000)}) {
    auto value = zelt::json_input::read(text);
    ASSERT_FALSE(value);
    EXPECT_NE(value.error().find("вложенность"), std::string::npos) << value.error();
    EXPECT_TRUE(zelt::json_input::parse(text).is_discarded());
  }
  // Depth counts open containers, not how many a text holds side by side.
  EXPECT_TRUE(zelt::json_input::read("[" + nested_arrays(kMaxDepth - 1) + "," + nested_arrays(kMaxDepth - 1) + "]"));
}

TEST(JsonInput, SyntaxErrorsAreRefusedWithTheParsersReason) {
  for (const std::string text : {"", "{", "[1,]", "nul", "{\"a\":1} x"}) {
    auto value = zelt::json_input::read(text);
    ASSERT_FALSE(value) << text;
    EXPECT_FALSE(value.error().empty());
    EXPECT_TRUE(zelt::json_input::parse(text).is_discarded()) << text;
  }
  EXPECT_EQ(zelt::json_input::parse(R"({"a":[1,"б",null]})"), (json{{"a", {1, "б", nullptr}}}));
}

TEST(JsonInput, TheCallbackSeesEveryEventAndItsExceptionsPassThrough) {
  struct Stop {};
  int keys = 0;
  auto value = zelt::json_input::read(R"({"a":1,"b":{"c":2}})", [&](int, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::key) ++keys;
    return true;
  });
  ASSERT_TRUE(value);
  EXPECT_EQ(keys, 3);
  EXPECT_THROW(zelt::json_input::read("[1]", [](int, json::parse_event_t, json&) -> bool { throw Stop{}; }), Stop);
}

}  // namespace
