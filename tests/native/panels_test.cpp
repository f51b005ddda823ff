// The panels' rules that need no window: the region selection's drag and
// the message of a captured text.
#include "panels.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kimur::panels;
using nlohmann::json;

TEST(RegionSelection, OnlyDragsOfEightByEightPointsSelect) {
  SelectionDrag drag;
  drag.press({10, 10});
  drag.drag({30, 40});
  EXPECT_EQ(drag.current(), (Region{10, 10, 20, 30}));
  EXPECT_EQ(drag.release({17, 30}), std::nullopt);  // 7 × 20
  EXPECT_EQ(drag.current(), std::nullopt);           // cleared for a new drag

  drag.press({50, 50});
  EXPECT_EQ(drag.release({42, 42}), (Region{42, 42, 8, 8}));  // dragged up and to the left

  SelectionDrag untouched;
  EXPECT_EQ(untouched.release({100, 100}), std::nullopt);  // no press before the release
  EXPECT_EQ(untouched.current(), std::nullopt);
}

TEST(CapturedText, MessagesNameTheirSourceAndKind) {
  const Source mail{"Почта", "org.example.mail"};
  EXPECT_EQ(json::parse(capture_message(1700000000123, mail, false, std::string(" план \n"))),
            (json{{"at", 1700000000123}, {"app", "Почта"}, {"bundleId", "org.example.mail"}, {"kind", "text"},
                  {"text", " план \n"}}));
  // Captured while this application was in front: no source.
  EXPECT_EQ(json::parse(capture_message(5, std::nullopt, false, std::string("x"))),
            (json{{"at", 5}, {"kind", "text"}, {"text", "x"}}));
  // Only white space and line breaks: empty, without the text.
  EXPECT_EQ(json::parse(capture_message(5, std::nullopt, false, std::string(" \r\n\t "))),
            (json{{"at", 5}, {"kind", "empty"}}));
  EXPECT_EQ(json::parse(capture_message(5, mail, true, std::nullopt)),
            (json{{"at", 5}, {"app", "Почта"}, {"bundleId", "org.example.mail"}, {"kind", "empty"},
                  {"needsAccessibility", true}}));
  // Members in byte order of their keys.
  EXPECT_EQ(capture_message(5, std::nullopt, true, std::nullopt), R"({"at":5,"kind":"empty","needsAccessibility":true})");
}

}  // namespace
