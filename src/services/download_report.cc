#include "services/download_report.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "services/outside_text.h"

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderSize = 9;
constexpr char kBody = 'B';
constexpr char kError = 'E';

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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

// Makes the pages of a fresh buffer present at once, where the platform can:
// one call instead of a page fault for every 4 KiB that the reads below
// would take one by one (half the time for a list of a few MiB).
void prefault(char* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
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

bool sendReport(int fd, const Result<std::string_view>& outcome) {
  const std::string escaped =
      outcome ? std::string() : escapeOutsideText(outcome.error().text, Escape::controls, kMaxReportError);
  const std::string_view payload = outcome ? *outcome : escaped;
  std::array<char, kHeaderSize> header{};
  header[0] = outcome ? kBody : kError;
  std::uint64_t size = payload.size();
  for (std::size_t i = 1; i < kHeaderSize; ++i, size >>= 8) header[i] = static_cast<char>(size & 0xff);
  return writeAll(fd, header.data(), header.size()) && writeAll(fd, payload.data(), payload.size());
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

  std::string payload;
  payload.reserve(static_cast<std::size_t>(size));
  prefault(payload.data(), payload.capacity());
  payload.resize(static_cast<std::size_t>(size));
  char extra;
  if (!readExactly(fd, payload.data(), payload.size(), deadline) || readSome(fd, &extra, 1, deadline) != 0)
    return refused();
  if (header[0] == kError) return fail(escapeOutsideText(payload, Escape::controls, kMaxReportError));
  return payload;
}

}  // namespace tarvo
