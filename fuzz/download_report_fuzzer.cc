// receiveReport, where the bytes the unprivileged download process writes
// reach the root process. Any byte string is either refused with the
// decoder's own text or decoded to what a plain reading of the frame says:
// a body within the cap, byte for byte, or an error text within its cap that
// carries no terminal control nor any character that reorders, hides or
// disguises text and, when the process sent a clean one, the very text it
// sent (a fixed reason for none). The decoder never allocates past the cap
// (run.sh gives libFuzzer the malloc limit in download_report.options).
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "download/report.h"

namespace {

// Small enough that the malloc limit tells an allocation of the claimed
// length from one of the cap.
constexpr std::size_t kCap = 4u << 20;

// Whether the text holds no control character and is valid UTF-8 (no stray
// byte a terminal could take for an 8-bit control).
bool printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    std::size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3f);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f)) return false;
    // The format characters (Unicode's category Cf), which reorder, hide or
    // disguise text, the other invisibles (the grapheme joiner, the object
    // replacement character, the whole tag block), and the line separators;
    // the unassigned code points inside these runs as well.
    static constexpr std::uint32_t kHidden[][2] = {
        {0x00ad, 0x00ad}, {0x034f, 0x034f}, {0x0600, 0x0605}, {0x061c, 0x061c}, {0x06dd, 0x06dd},
        {0x070f, 0x070f}, {0x0890, 0x0891}, {0x08e2, 0x08e2}, {0x180e, 0x180e}, {0x200b, 0x200f},
        {0x2028, 0x202e}, {0x2060, 0x206f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffc},
        {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
        {0x1d173, 0x1d17a}, {0xe0000, 0xe007f},
    };
    for (const auto& range : kHidden) {
      if (cp >= range[0] && cp <= range[1]) return false;
    }
    i += n;
  }
  return true;
}

int file() {
  static std::FILE* const f = std::tmpfile();
  return f != nullptr ? fileno(f) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = file();
  FUZZ_CHECK(fd >= 0 && ::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  const tarvo::Result<std::string> got =
      tarvo::receiveReport(fd, kCap, std::chrono::steady_clock::now() + std::chrono::seconds(20));

  // The frame as it is written: a kind, eight bytes of length, least
  // significant first, and that many bytes; what follows is not read.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::uint64_t length = 0;
  for (std::size_t i = 8; i >= 1 && size >= 9; --i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
  const char kind = size > 0 ? bytes[0] : '\0';
  const std::uint64_t cap = kind == 'B' ? kCap : tarvo::kMaxReportError;
  const bool wellFormed = size >= 9 && (kind == 'B' || kind == 'E') && length <= cap && size - 9 >= length;
  if (!wellFormed) {
    FUZZ_CHECK(!got && got.error().text == tarvo::kBadReport);
    return 0;
  }
  const std::string_view payload = bytes.substr(9, static_cast<std::size_t>(length));
  if (kind == 'B') {
    FUZZ_CHECK(got && *got == payload);
    return 0;
  }
  FUZZ_CHECK(!got);
  const std::string& text = got.error().text;
  FUZZ_CHECK(text.size() <= tarvo::kMaxReportError);
  FUZZ_CHECK(printable(text));
  if (payload.empty()) {
    FUZZ_CHECK(text == tarvo::kNoReason);
  } else if (printable(payload)) {
    FUZZ_CHECK(text == payload);
  }
  return 0;
}
