/*
 * Checks the script text used to call functions of the page, and its delivery to a window.
 * callback_script guards the call by testing the function first and renders each argument through
 * script_json, so values reach the page as JSON literals. page_callback then evaluates that script
 * in the window with the given label, which FakeApp records.
 */
#include "zelt/app/callbacks.hpp"

#include "support/error_log_capture.hpp"
#include "support/fake_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using zelt::app::callback_script;
using zelt::app::script_json;

TEST(Callbacks, ScriptCallsTheFunctionOnlyWhenThePageDefinesIt) {
  EXPECT_EQ(callback_script("kimurZeltCall", {json{{"status", "В встрече"}, {"a", 1}}}),
            R"(window.kimurZeltCall && window.kimurZeltCall({"a":1,"status":"В встрече"}))");
  EXPECT_EQ(callback_script("kimurZeltShared", {json("https://zelt.kimur.ru/r/1"), json(true)}),
            R"(window.kimurZeltShared && window.kimurZeltShared("https://zelt.kimur.ru/r/1", true))");
  EXPECT_EQ(callback_script("kimurZeltDevices", {json(nullptr)}),
            "window.kimurZeltDevices && window.kimurZeltDevices(null)");
  // A string that happens to hold JSON stays a string: the page gets "[]" in quotes and has to
  // parse it itself.
  EXPECT_EQ(callback_script("kimurZeltScreenSources", {json("[]")}),
            R"(window.kimurZeltScreenSources && window.kimurZeltScreenSources("[]"))");
}

TEST(Callbacks, ArgumentsStayData) {
  // Outside text that tries to end the call or the string stays inside the string.
  EXPECT_EQ(script_json(json("\"); alert(1); (\"")), R"("\"); alert(1); (\"")");
  EXPECT_EQ(script_json(json("</script><script>x()</script>")), R"("</script><script>x()</script>")");
  EXPECT_EQ(script_json(json("a\nb\\")), R"("a\nb\\")");
  // Invalid UTF-8 is replaced, not thrown on.
  EXPECT_EQ(script_json(json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  // Object keys are repaired like values: the lone lead byte C3 becomes U+FFFD, whose UTF-8 form
  // is EF BF BD.
  EXPECT_EQ(script_json(json{{"name\xC3", "x"}}), "{\"name\xEF\xBF\xBD\":\"x\"}");
  // U+2028 and U+2029 end a line in older script parsers.
  EXPECT_EQ(script_json(json("a\u2028b\u2029c")), R"("a\u2028b\u2029c")");
  EXPECT_EQ(script_json(json::array({"\u2028", 1})), R"(["\u2028",1])");
}

// A bad name gives an empty script rather than an error. Non-ASCII letters are refused too, while
// "$" and "_" may lead and digits may follow.
TEST(Callbacks, NamesMustBeIdentifiers) {
  for (const char* name : {"", "1a", "a.b", "a(", "kimurZelt; alert(1)", "a b", "ü"}) {
    EXPECT_EQ(callback_script(name, {}), "") << name;
  }
  EXPECT_EQ(callback_script("$_a1", {}), "window.$_a1 && window.$_a1()");
}

TEST(Callbacks, EvaluatedInTheLabelledWindowAndSkippedWhenItIsMissing) {
  zelt::testing::ErrorLogCapture log;
  zelt::testing::FakeApp app;
  app.add_window("zelt-meetings");
  zelt::app::page_callback(app, "zelt-call", "kimurZeltCall", {json{{"x", 1}}});
  zelt::app::page_callback(app, "zelt-meetings", "kimurZeltCall", {json{{"x", 1}}});
  // Only zelt-meetings was added, so the call for zelt-call leaves no script behind.
  ASSERT_EQ(app.evals.size(), 1u);
  EXPECT_EQ(app.evals[0].label, "zelt-meetings");
  EXPECT_EQ(app.evals[0].script, R"(window.kimurZeltCall && window.kimurZeltCall({"x":1}))");

  zelt::app::page_callback(app, "zelt-meetings", "bad name", {});
  EXPECT_EQ(app.evals.size(), 1u);
  // The bad name adds one record and no script; the count of one also shows that the missing
  // window was not logged under this name.
  EXPECT_EQ(log.count("shell"), 1);
}

}  // namespace
