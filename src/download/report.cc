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

constexpr std::size_t kHeaderSize = 9;
constexpr char kBody = 'B';
constexpr char kError = 'E';

// Fills `size` bytes, waiting for them no later than `deadline`; false if
// the stream ends or fails first.
bool readExactly(int fd, char* into, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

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
  // The writer's end is not waited for: a process it left behind may hold
  // the pipe open.
  if (!readExactly(fd, payload.data(), payload.size(), deadline)) return refused();
  if (header[0] == kError && payload.empty()) return fail(std::string(kNoReason));
  if (header[0] == kError) return fail(escapeOutsideText(payload, Escape::controls, kMaxReportError));
  return payload;
}

}  // namespace tarvo
