#include "cli/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// An unlinked scratch file: a stream with a device and inode of its own.
class Stream {
 public:
  Stream() {
    std::FILE* f = std::tmpfile();
    fd_ = ::dup(::fileno(f));
    std::fclose(f);
  }
  ~Stream() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string name() const {
    struct stat st;
    ::fstat(fd_, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string content() const {
    std::string text(4096, '\0');
    const ssize_t n = ::pread(fd_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

 private:
  int fd_ = -1;
};

TEST(Journal, OnlyTheNamedStreamIsTheJournal) {
  FileSystem& fs = realFileSystem();
  Stream stream, other;
  EXPECT_TRUE(isJournalStream(fs, stream.fd(), stream.name().c_str()));
  EXPECT_FALSE(isJournalStream(fs, other.fd(), stream.name().c_str()));
  EXPECT_FALSE(isJournalStream(fs, stream.fd(), nullptr));
  EXPECT_FALSE(isJournalStream(fs, -1, stream.name().c_str()));
  const std::string name = stream.name();
  for (const std::string& bad :
       {std::string(), std::string(":"), name.substr(0, name.find(':')), ":" + name, name + ":1",
        name + " ", " " + name, name + "x", "+" + name, std::string("1:99999999999999999999999")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isJournalStream(fs, stream.fd(), bad.c_str()));
  }
}

TEST(Journal, PriorityGoesInFrontOnlyOnTheJournal) {
  FileSystem& fs = realFileSystem();
  Stream journal, terminal;
  journalSink(fs, journal.fd(), journal.name().c_str(), kJournalError)("Tarvo Velmar: fallo\n");
  journalSink(fs, terminal.fd(), journal.name().c_str(), kJournalError)("Tarvo Velmar: fallo\n");
  journalSink(fs, terminal.fd(), nullptr, kJournalInfo)("Tarvo Velmar: on completado\n");
  EXPECT_EQ(journal.content(), "<3>Tarvo Velmar: fallo\n");
  EXPECT_EQ(terminal.content(), "Tarvo Velmar: fallo\nTarvo Velmar: on completado\n");
}

}  // namespace
}  // namespace tarvo
