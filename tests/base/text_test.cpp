/*
 * Checks that UTF-8 text is repaired and trimmed by whole characters, not single bytes.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

using zelt::text::lossy_utf8;
using zelt::text::trim;

TEST(Text, LossyUtf8ReplacesBrokenSequences) {
  EXPECT_EQ(lossy_utf8("привет"), "привет");
  // The literal is split because b is a hex digit and would otherwise join the \xFF escape.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("\xD0"), "\xEF\xBF\xBD");
  EXPECT_FALSE(zelt::text::is_utf8("\xED\xA0\x80"));  // a surrogate
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("я"), "я");
}

}  // namespace
