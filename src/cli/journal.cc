#include "cli/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <charconv>
#include <cstdint>
#include <string_view>

namespace tarvo {
namespace {

bool parseDecimal(std::string_view text, std::uintmax_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end;
}

}  // namespace

bool isJournalStream(FileSystem& fs, int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  const std::string_view value(journalStream);
  const std::size_t colon = value.find(':');
  std::uintmax_t device = 0, inode = 0;
  if (colon == std::string_view::npos || !parseDecimal(value.substr(0, colon), device) ||
      !parseDecimal(value.substr(colon + 1), inode))
    return false;
  struct stat st;
  if (fs.fstat(fd, &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_dev) == device &&
         static_cast<std::uintmax_t>(st.st_ino) == inode;
}

LineSink journalSink(FileSystem& fs, int fd, const char* journalStream, std::string priority) {
  if (!isJournalStream(fs, fd, journalStream)) return fdSink(fd);
  // The prefix and the line in one write, as fdSink does, and without
  // joining them: the line written when memory has run out must need none.
  return [fd, priority = std::move(priority)](std::string_view text) {
    iovec parts[] = {{const_cast<char*>(priority.data()), priority.size()},
                     {const_cast<char*>(text.data()), text.size()}};
    [[maybe_unused]] ssize_t ignored = ::writev(fd, parts, 2);
  };
}

}  // namespace tarvo
