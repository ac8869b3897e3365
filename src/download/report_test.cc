#include "download/report.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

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
