#include "services/outside_text.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(OutsideTextTest, ControlsAndStrayBytesAreEscaped) {
  struct Case {
    std::string text, controls, quoted;
  } cases[] = {
      {"gzip", "gzip", "gzip"},
      {"ñandú · ok", "ñandú · ok", "ñandú · ok"},
      {"a\"b\\c", "a\"b\\c", R"(a\"b\\c)"},
      {"\t\n\r\v\f\a\b", R"(\t\n\r\v\f\a\b)", R"(\t\n\r\v\f\a\b)"},
      {"br\x1b[2J\x1b[31mFAKE\r", R"(br\x1b[2J\x1b[31mFAKE\r)", R"(br\x1b[2J\x1b[31mFAKE\r)"},
      {std::string("a\0b", 3), R"(a\x00b)", R"(a\x00b)"},
      {"\x7f", R"(\x7f)", R"(\x7f)"},
      // C1 controls in UTF-8, and the 8-bit CSI byte alone.
      {"\xc2\x85\xc2\x9b", R"(\u0085\u009b)", R"(\u0085\u009b)"},
      {"\x9b" "31m", R"(\x9b31m)", R"(\x9b31m)"},
      // Not UTF-8: an overlong form, a surrogate, past U+10FFFF, a cut sequence.
      {"\xc0\xaf", R"(\xc0\xaf)", R"(\xc0\xaf)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)", R"(\xed\xa0\x80)"},
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)", R"(\xf4\x90\x80\x80)"},
      {"\xe2\x82", R"(\xe2\x82)", R"(\xe2\x82)"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeOutsideText(c.text, Escape::controls), c.controls) << c.controls;
    EXPECT_EQ(escapeOutsideText(c.text, Escape::controlsAndQuotes), c.quoted) << c.quoted;
  }
}

TEST(OutsideTextTest, LongTextsAreCutWithinTheCapAtACharacterBoundary) {
  const std::string fits(kMaxOutsideText, 'x');
  EXPECT_EQ(escapeOutsideText(fits, Escape::controls), fits);
  EXPECT_EQ(escapeOutsideText(fits + "y", Escape::controls), std::string(kMaxOutsideText - 3, 'x') + "…");
  // A 90 KB header value.
  const std::string cut = escapeOutsideText(std::string(90 * 1024, 'v'), Escape::controls);
  EXPECT_EQ(cut.size(), kMaxOutsideText);
  EXPECT_TRUE(cut.ends_with("…"));
  // Neither an escape nor a character is split.
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(10, '\x1b'), R"(\x1b)" "…"},
      {"ñññññññ", "ñññ…"},
      {"abcdefghijkl", "abcdefg…"},
      {"abcdefghij", "abcdefghij"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeOutsideText(c.text, Escape::controls, 10), c.want) << c.text;
  // Escaping what is already escaped (controls only) changes nothing.
  const std::string once = escapeOutsideText("a\x1b[2J\xc2\x85\xff", Escape::controls);
  EXPECT_EQ(escapeOutsideText(once, Escape::controls), once);
}

}  // namespace
}  // namespace tarvo
