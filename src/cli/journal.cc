#include "cli/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>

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
  return [fd, priority = std::move(priority)](std::string_view text) {
    iovec parts[] = {{const_cast<char*>(priority.data()), priority.size()},
                     {const_cast<char*>(text.data()), text.size()}};
    [[maybe_unused]] ssize_t ignored = ::writev(fd, parts, 2);
  };
}

}  // namespace tarvo
