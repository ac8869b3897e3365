#include "formats/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {
namespace {

TEST(SpaceAt, EveryWhiteSpaceCharacterAndNearMisses) {
  const std::vector<std::string> spaces = {
      "\t", "\n", "\v", "\f", "\r", " ",
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  for (const std::string& s : spaces) {
    EXPECT_EQ(spaceAt(s + "x"), s.size()) << testing::PrintToString(s);
    EXPECT_EQ(spaceBefore("x" + s), s.size()) << testing::PrintToString(s);
  }
  const std::vector<std::string> notSpaces = {
      "x", "", "\x1C", "\x7F",
      "\xEF\xBB\xBF",  // U+FEFF byte-order mark
      "\xE2\x80\x8B",  // U+200B zero width space
      "\xE1\xA0\x8E",  // U+180E, no longer White_Space
      "\xE2\x80\x8C", "\xE2\x81\xA0", "\xC2\x84", "\xC2\xA1",
      "\xC2", "\xE2\x80", "\x85", "\xA0",  // invalid or truncated UTF-8
  };
  for (const std::string& s : notSpaces) {
    EXPECT_EQ(spaceAt(s), 0u) << testing::PrintToString(s);
    EXPECT_EQ(spaceBefore(s), 0u) << testing::PrintToString(s);
  }
}

TEST(Trim, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80" "a" "\xC2\xA0", "a"},
      {"\xEF\xBB\xBF" "a ", "\xEF\xBB\xBF" "a"},  // the BOM stays
      {"\xE2\x80 a", "\xE2\x80 a"},               // invalid bytes stay
      {"a\xE2\x80\x80\xE2\x80\x80", "a"},
      {"\xC2\xC2\x85", "\xC2"},                   // invalid lead, then U+0085
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.want) << testing::PrintToString(c.in);
}

// The fields of `s`, in order, as nextField cuts them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view f = nextField(s); !f.empty(); f = nextField(s)) out.push_back(f);
  return out;
}

TEST(Fields, SplitsAtAnyRunOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(fields(""), V{});
  EXPECT_EQ(fields(" \t "), V{});
  EXPECT_EQ(fields("0.0.0.0\ta.example"), (V{"0.0.0.0", "a.example"}));
  EXPECT_EQ(fields("  a  b\r c  "), (V{"a", "b", "c"}));
  EXPECT_EQ(fields("a\xE2\x80\xA8" "b\xC2\xA0" "c"), (V{"a", "b", "c"}));
  EXPECT_EQ(fields("\xEF\xBB\xBF" "a b"), (V{"\xEF\xBB\xBF" "a", "b"}));
  EXPECT_EQ(fields("a\xFF b\x80"), (V{"a\xFF", "b\x80"}));
  EXPECT_EQ(fields(std::string("a\0b c", 5)), (V{std::string_view("a\0b", 3), "c"}));
}

TEST(LowerCase, MapsAsciiKelvinAndDottedCapitalI) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"ads.example.com", "ads.example.com"},
      {"Ads.EXAMPLE.Com-09", "ads.example.com-09"},
      {"\xE2\x84\xAA" "ELVIN", "kelvin"},             // U+212A KELVIN SIGN
      {"\xC4\xB0" "STANBUL", "istanbul"},             // U+0130
      {"caf\xC3\xA9", "caf\xC3\xA9"},                 // é stays
      {"\xFF" "A", "\xEF\xBF\xBD" "a"},               // invalid byte -> U+FFFD
      {"\xE2\x84", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // one U+FFFD per byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong
      {"\xF0\x9F\x98\x80" "X", "\xF0\x9F\x98\x80" "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowerCase(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(LowerCase, ReturnsTheInputWhenNothingChanges) {
  std::string buffer;
  std::string_view in = "ads.example.com";
  EXPECT_EQ(lowerCase(in, buffer).data(), in.data());
  std::string_view upper = "Ads.example.com";
  std::string_view out = lowerCase(upper, buffer);
  EXPECT_EQ(out, "ads.example.com");
  EXPECT_EQ(out.data(), buffer.data());
}

std::vector<std::string> scan(std::string_view text, std::size_t max, bool* failed) {
  LineScanner s(text, max);
  std::vector<std::string> lines;
  std::string_view line;
  while (s.next(line)) lines.emplace_back(line);
  *failed = s.error() != nullptr;
  if (s.error()) {
    EXPECT_EQ(s.error()->text, kLineTooLong);
  }
  EXPECT_FALSE(s.next(line));  // stays ended
  return lines;
}

TEST(LineScanner, CutsLinesAsDescribed) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    std::size_t max;
    V want;
    bool failed;
  } cases[] = {
      {"", 10, {}, false},
      {"\n", 10, {""}, false},
      {"a\nb\n", 10, {"a", "b"}, false},
      {"a\nb", 10, {"a", "b"}, false},
      {"a\r\nb\r\r\n", 10, {"a", "b\r"}, false},  // one CR dropped
      {"a\rb\n", 10, {"a\rb"}, false},            // lone CR is not a line end
      {"a\r", 10, {"a\r"}, false},                // no LF, so nothing dropped
      {"\n\n", 10, {"", ""}, false},
      {"abcd\n", 5, {"abcd"}, false},
      {"abcd", 5, {"abcd"}, false},               // counts as if it had an LF
      {"ab\nabcde\nx\n", 5, {"ab"}, true},
      {"ab\nabcde", 5, {"ab"}, true},
      {"abc\r\n", 5, {"abc"}, false},             // the CR counts
      {"abcd\r\n", 5, {}, true},
  };
  for (const Case& c : cases) {
    bool failed = false;
    EXPECT_EQ(scan(c.text, c.max, &failed), c.want) << testing::PrintToString(c.text);
    EXPECT_EQ(failed, c.failed) << testing::PrintToString(c.text);
  }
}

TEST(ParseDecimal, DigitsAloneWithinTheLimit) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", most, 0},
      {"007", most, 7},
      {"18446744073709551615", most, most},
      {"18446744073709551616", most, std::nullopt},
      {"100", 99, std::nullopt},
      {"99", 99, 99},
      {"", most, std::nullopt},
      {"+1", most, std::nullopt},
      {"-1", most, std::nullopt},
      {" 1", most, std::nullopt},
      {"1 ", most, std::nullopt},
      {"1x", most, std::nullopt},
      {"\xd9\xa1", most, std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.text, c.max), c.want) << c.text;
}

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
      // What makes a line read other than it is: "gz", RIGHT-TO-LEFT OVERRIDE,
      // "txt.exe" shows as "gzexe.txt"; every bidirectional and invisible
      // format control, and the line and paragraph separators.
      {"gz\u202etxt.exe", R"(gz\u202etxt.exe)", R"(gz\u202etxt.exe)"},
      {"\u061c\u200e\u200f\u2028\u2029\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069",
       R"(\u061c\u200e\u200f\u2028\u2029\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069)",
       R"(\u061c\u200e\u200f\u2028\u2029\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069)"},
      // The invisible ones, which hide or disguise text: the zero-width
      // space, non-joiner, joiner and no-break space, the byte-order mark, the
      // soft hyphen, the grapheme joiner, the Mongolian vowel separator, the
      // object replacement character, and tags, above the Basic Multilingual
      // Plane: \U and eight digits.
      {"a\u200bb\u200cc\u200dd\u2060e\ufeff\u00ad\u034f\u180e\ufffc",
       R"(a\u200bb\u200cc\u200dd\u2060e\ufeff\u00ad\u034f\u180e\ufffc)",
       R"(a\u200bb\u200cc\u200dd\u2060e\ufeff\u00ad\u034f\u180e\ufffc)"},
      {"\U000e0000\U000e0001\U000e0067\U000e007f", R"(\U000e0000\U000e0001\U000e0067\U000e007f)",
       R"(\U000e0000\U000e0001\U000e0067\U000e007f)"},
      // The rest of the format characters, at the ends of their runs.
      {"\u0600\u0605\u06dd\u070f\u0890\u0891\u08e2\u2064\u206f\ufff9\ufffb",
       R"(\u0600\u0605\u06dd\u070f\u0890\u0891\u08e2\u2064\u206f\ufff9\ufffb)",
       R"(\u0600\u0605\u06dd\u070f\u0890\u0891\u08e2\u2064\u206f\ufff9\ufffb)"},
      {"\U000110bd\U000110cd\U00013430\U0001343f\U0001bca0\U0001bca3\U0001d173\U0001d17a",
       R"(\U000110bd\U000110cd\U00013430\U0001343f\U0001bca0\U0001bca3\U0001d173\U0001d17a)",
       R"(\U000110bd\U000110cd\U00013430\U0001343f\U0001bca0\U0001bca3\U0001d173\U0001d17a)"},
      // Their neighbours stay as they are, the replacement character and the
      // emoji among them.
      {"\u00ac\u00ae\u034e\u0350\u05ff\u0606\u061b\u200a\u2010\u2027\u202f\u2070\ufefe\ufff8\ufffd"
       "\U000e0080\U00013440\U0001d172\U0001d17b\U0001f600",
       "\u00ac\u00ae\u034e\u0350\u05ff\u0606\u061b\u200a\u2010\u2027\u202f\u2070\ufefe\ufff8\ufffd"
       "\U000e0080\U00013440\U0001d172\U0001d17b\U0001f600",
       "\u00ac\u00ae\u034e\u0350\u05ff\u0606\u061b\u200a\u2010\u2027\u202f\u2070\ufefe\ufff8\ufffd"
       "\U000e0080\U00013440\U0001d172\U0001d17b\U0001f600"},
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
