#include "download/report.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "formats/text.h"
#include "platform/file_system.h"

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCut = "…";
constexpr char kHex[] = "0123456789abcdef";

constexpr std::size_t kHeaderSize = 9;
constexpr char kBody = 'B';
constexpr char kError = 'E';

// Beyond ASCII, the characters that make a line read other than it is or
// hide part of it: the C1 controls, every format character (Unicode's
// general category Cf, as of Unicode 15.1: the bidirectional controls, the
// zero-width ones, the soft hyphen, the byte-order mark...) with the
// unassigned code points inside their runs, the whole block of tag
// characters, the combining grapheme joiner and the object replacement
// character, which show as nothing or as a blank, and the line and paragraph
// separators. Ascending, without overlaps.
constexpr struct {
  char32_t first, last;
} kEscapedBeyondAscii[] = {
    {0x0080, 0x009f}, {0x00ad, 0x00ad}, {0x034f, 0x034f}, {0x0600, 0x0605}, {0x061c, 0x061c},
    {0x06dd, 0x06dd}, {0x070f, 0x070f}, {0x0890, 0x0891}, {0x08e2, 0x08e2}, {0x180e, 0x180e},
    {0x200b, 0x200f}, {0x2028, 0x202e}, {0x2060, 0x206f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffc},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0xe0000, 0xe007f},
};

bool escapedBeyondAscii(char32_t c) {
  for (const auto& range : kEscapedBeyondAscii) {
    if (c <= range.last) return c >= range.first;
  }
  return false;
}

// What stands for the character `c` that starts `text` (size 0: a stray byte).
std::string pieceFor(std::string_view text, Utf8Char c, Escape what) {
  constexpr std::string_view kNamed = "\a\b\f\n\r\t\v", kLetters = "abfnrtv";
  const auto byte = static_cast<unsigned char>(text[0]);
  if (c.size == 0 || (c.size == 1 && (byte < 0x20 || byte == 0x7f))) {
    const std::size_t named = kNamed.find(static_cast<char>(byte));
    if (c.size == 1 && named != std::string_view::npos) return {'\\', kLetters[named]};
    return {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
  }
  if (escapedBeyondAscii(c.code)) {
    // \uXXXX, or \UXXXXXXXX above the Basic Multilingual Plane.
    const int digits = c.code > 0xffff ? 8 : 4;
    std::string piece = {'\\', digits == 8 ? 'U' : 'u'};
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) piece += kHex[c.code >> shift & 15];
    return piece;
  }
  if ((byte == '"' || byte == '\\') && what == Escape::controlsAndQuotes) return {'\\', static_cast<char>(byte)};
  return std::string(text.substr(0, c.size));
}

// Reads what is there, waiting for it no later than `deadline`: the byte
// count, 0 at the end of the stream, -1 on a failure or at the deadline.
ssize_t readSome(int fd, char* into, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n;
  }
}

// Fills `size` bytes; false if the stream ends or fails first.
bool readExactly(int fd, char* into, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = readSome(fd, into, size, deadline);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string escapeOutsideText(std::string_view text, Escape what, std::size_t cap) {
  std::string out;
  out.reserve(std::min(text.size(), cap));
  // The length of `out` at the last character boundary that leaves room for
  // the cut mark.
  std::size_t room = 0;
  while (!text.empty()) {
    const Utf8Char c = firstChar(text);
    const std::string piece = pieceFor(text, c, what);
    if (out.size() + piece.size() > cap) {
      out.resize(room);
      if (kCut.size() <= cap) out += kCut;
      return out;
    }
    out += piece;
    if (out.size() + kCut.size() <= cap) room = out.size();
    text.remove_prefix(std::max<std::size_t>(c.size, 1));
  }
  return out;
}

bool sendReport(int fd, const Result<std::string_view>& outcome) {
  const std::string escaped =
      outcome ? std::string() : escapeOutsideText(outcome.error().text, Escape::controls, kMaxReportError);
  const std::string_view payload = outcome ? *outcome : escaped;
  std::array<char, kHeaderSize> header{};
  header[0] = outcome ? kBody : kError;
  std::uint64_t size = payload.size();
  for (std::size_t i = 1; i < kHeaderSize; ++i, size >>= 8) header[i] = static_cast<char>(size & 0xff);
  FileSystem& fs = realFileSystem();
  return writeAll(fs, fd, {header.data(), header.size()}) == 0 && writeAll(fs, fd, payload) == 0;
}

Result<std::string> receiveReport(int fd, std::size_t cap, Clock::time_point deadline) {
  // Whatever stopped the reading, past the deadline the process is late.
  auto refused = [&] { return fail(std::string(Clock::now() >= deadline ? kReportLate : kBadReport)); };
  std::array<char, kHeaderSize> header{};
  if (!readExactly(fd, header.data(), header.size(), deadline)) return refused();
  std::uint64_t size = 0;
  for (std::size_t i = kHeaderSize - 1; i >= 1; --i) size = (size << 8) | static_cast<unsigned char>(header[i]);
  if (header[0] != kBody && header[0] != kError) return refused();
  if (size > (header[0] == kBody ? cap : kMaxReportError)) return refused();

  std::string payload(static_cast<std::size_t>(size), '\0');
  if (!readExactly(fd, payload.data(), payload.size(), deadline)) return refused();
  // The writer's end is not waited for: a process it left behind may hold
  // the pipe open. What has followed the frame by now is refused.
  pollfd after{fd, POLLIN, 0};
  char extra;
  if (::poll(&after, 1, 0) == 1 && ::read(fd, &extra, 1) > 0) return refused();
  if (header[0] == kError && payload.empty()) return fail(std::string(kNoReason));
  if (header[0] == kError) return fail(escapeOutsideText(payload, Escape::controls, kMaxReportError));
  return payload;
}

}  // namespace tarvo
