#include "download/report.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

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

// The pipe between the download process and the tool, with a writer that
// follows the frame or does not.
TEST(DownloadReportTest, FramesAndWhatIsRefused) {
  constexpr std::size_t cap = 2 * kMaxReportError;
  auto frame = [](char kind, std::uint64_t size, std::string_view payload) {
    std::string out(1, kind);
    for (int i = 0; i < 8; ++i, size >>= 8) out.push_back(static_cast<char>(size & 0xff));
    return out + std::string(payload);
  };
  struct Case {
    std::string name, bytes;
    std::string want;  // "body:<payload>", or the error's text: the one sent, or the refusal
  } cases[] = {
      {"a body at the cap", frame('B', cap, std::string(cap, 'x')), "body:" + std::string(cap, 'x')},
      {"an empty body", frame('B', 0, ""), "body:"},
      {"an error", frame('E', 8, "HTTP 503"), "HTTP 503"},
      {"an error without a text", frame('E', 0, ""), std::string(kNoReason)},
      {"a body one byte over the cap", frame('B', cap + 1, std::string(cap + 1, 'x')), std::string(kBadReport)},
      {"a length far over the cap", frame('B', ~std::uint64_t{0}, "x"), std::string(kBadReport)},
      {"a cut header", frame('B', 3, "").substr(0, 5), std::string(kBadReport)},
      {"a cut payload", frame('B', 3, "ab"), std::string(kBadReport)},
      {"bytes after the frame", frame('B', 2, "abc"), std::string(kBadReport)},
      {"an unknown kind", frame('X', 2, "ab"), std::string(kBadReport)},
      {"nothing", "", std::string(kBadReport)},
      // The process that writes the frame parses network bytes: the error
      // text it sends is printed by root, and is escaped and capped again.
      {"an error with terminal controls", frame('E', 12, "x\x1b[2J\x1b[31m\r\xff"),
       R"(x\x1b[2J\x1b[31m\r\xff)"},
      {"an error at its own cap", frame('E', kMaxReportError, std::string(kMaxReportError, 'e')),
       std::string(kMaxReportError, 'e')},
      {"an error over its cap, whatever the body cap",
       frame('E', kMaxReportError + 1, std::string(kMaxReportError + 1, 'e')), std::string(kBadReport)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    auto report = receiveReport(fds[0], cap, std::chrono::steady_clock::now() + 5s);
    ::close(fds[0]);
    std::string got = report ? "body:" + *report : report.error().text;
    EXPECT_EQ(got, c.want);
  }
  {
    // A writer that keeps the pipe open and says nothing.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto report = receiveReport(fds[0], cap, std::chrono::steady_clock::now() + 200ms);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text, kReportLate);
  }
  {
    // What sendReport writes is what receiveReport reads.
    // Bodies around the sizes where a string leaves its inline buffer.
    for (const Result<std::string>& sent : {Result<std::string>("lista"), Result<std::string>(std::string(16, 'l')),
                                            Result<std::string>(std::string(24, 'l')),
                                            Result<std::string>(fail("causa · ñ"))}) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ASSERT_TRUE(sendReport(fds[1], sent));
      ::close(fds[1]);
      auto report = receiveReport(fds[0], cap, std::chrono::steady_clock::now() + 5s);
      ::close(fds[0]);
      ASSERT_EQ(report.has_value(), sent.has_value());
      EXPECT_EQ(sent ? *report : report.error().text, sent ? *sent : sent.error().text);
    }
    // An error too long for a report goes out cut, not refused.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_TRUE(sendReport(fds[1], fail(std::string(kMaxReportError, 'e') + "\x1b")));
    ::close(fds[1]);
    auto report = receiveReport(fds[0], cap, std::chrono::steady_clock::now() + 5s);
    ::close(fds[0]);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text, std::string(kMaxReportError - 3, 'e') + "…");
  }
}

}  // namespace
}  // namespace tarvo
