#include "cli/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "formats/text.h"

namespace tarvo {

bool isJournalStream(FileSystem& fs, int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  const std::string_view value(journalStream);
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<std::uint64_t> device = parseDecimal(value.substr(0, colon));
  const std::optional<std::uint64_t> inode = parseDecimal(value.substr(colon + 1));
  struct stat st;
  if (!device || !inode || fs.fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == *device && static_cast<std::uint64_t>(st.st_ino) == *inode;
}

LineSink journalSink(FileSystem& fs, int fd, const char* journalStream, std::string priority) {
  if (!isJournalStream(fs, fd, journalStream)) return fdSink(fd);
  // The prefix and the line in one write, as fdSink does, and without
  // joining them: the line written when memory has run out must need none.
  return [&fs, fd, priority = std::move(priority)](std::string_view text) {
    iovec parts[] = {{const_cast<char*>(priority.data()), priority.size()},
                     {const_cast<char*>(text.data()), text.size()}};
    const ssize_t n = ::writev(fd, parts, 2);
    if (n < 0 && errno != EINTR) return errno;
    // Interrupted, or cut short: the rest in plain writes.
    const std::size_t done = n < 0 ? 0 : static_cast<std::size_t>(n), head = std::min(done, priority.size());
    if (const int err = writeAll(fs, fd, std::string_view(priority).substr(head)); err != 0) return err;
    return writeAll(fs, fd, text.substr(done - head));
  };
}

}  // namespace tarvo
