/*
 * Runs the deletion functions on real files in a scratch directory made anew for each test, and
 * checks what must remain as well as what must go. The helpers take names relative to that
 * directory. Files named "keep" lie behind symbolic links, so their survival shows that no link
 * was followed. The last test deletes in a forked child, which can give up root for good without
 * affecting later tests, and gets the outcome back as text through a pipe.
 */
#include "fileguard/remove.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class RemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tarvo-remove-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Undo the modes some tests set so the fixture can clean up.
    std::error_code ec;
    // The iterator enters a directory on the increment, after the loop body has opened up its
    // mode. Links are skipped because chmod would change their target.
    for (auto it = fs::recursive_directory_iterator(dir_, ec); it != fs::end(it); ++it)
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void file(const std::string& name) { std::ofstream(path(name)) << "x"; }
  void dir(const std::string& name) { fs::create_directories(path(name)); }
  bool exists(const std::string& name) const {
    struct stat st;
    // lstat makes a dangling link count as present; following it would report ENOENT.
    return ::lstat(path(name).c_str(), &st) == 0;
  }

  std::string dir_;
};

TEST_F(RemoveTest, RemoveOneDeletesFileEmptyDirectoryAndLinkOnly) {
  file("f");
  dir("empty");
  dir("target");
  file("target/keep");
  fs::create_directory_symlink(path("target"), path("link"));

  for (const char* name : {"f", "empty", "link"}) {
    EXPECT_TRUE(removeOne(path(name)).has_value()) << name;
    EXPECT_FALSE(exists(name)) << name;
  }
  EXPECT_TRUE(exists("target/keep"));
}

TEST_F(RemoveTest, RemoveOneChoosesTheTellingError) {
  dir("full");
  file("full/x");
  file("plain");
  struct Case {
    std::string path;
    int err;
  } cases[] = {
      // unlink says EISDIR, rmdir says ENOTEMPTY: the directory's reason wins.
      {path("full"), ENOTEMPTY},
      {path("missing"), ENOENT},
      // Both say ENOTDIR: the file deletion's error.
      {path("plain/below"), ENOTDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removeEntry(c.path), c.err) << c.path;
    // A second attempt on the same path works because the first one failed and changed nothing.
    auto st = removeOne(c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().text, "remove " + c.path + ": " + errnoText(c.err));
  }
  EXPECT_TRUE(exists("full/x"));
}

TEST_F(RemoveTest, RemoveTreeDeletesEverythingWithoutFollowingLinks) {
  dir("outside/inner");
  file("outside/inner/keep");
  file("outside/keep");
  dir("tree/a/b/c");
  file("tree/a/b/c/deep");
  file("tree/a/one");
  dir("tree/empty");
  fs::create_directory_symlink(path("outside"), path("tree/a/dirlink"));
  fs::create_symlink(path("outside/keep"), path("tree/filelink"));
  fs::create_symlink(path("nowhere"), path("tree/dangling"));
  // Opening a FIFO for reading blocks until a writer comes, so a deletion that opened it would
  // hang here.
  ASSERT_EQ(::mkfifo(path("tree/fifo").c_str(), 0600), 0);

  ASSERT_TRUE(removeTree(path("tree")).has_value());
  EXPECT_FALSE(exists("tree"));
  EXPECT_TRUE(exists("outside/keep"));
  EXPECT_TRUE(exists("outside/inner/keep"));
}

TEST_F(RemoveTest, RemoveTreeOnLinkFileOrNothing) {
  dir("target");
  file("target/keep");
  fs::create_directory_symlink(path("target"), path("rootlink"));
  file("single");

  EXPECT_TRUE(removeTree(path("rootlink")).has_value());
  EXPECT_FALSE(exists("rootlink"));
  EXPECT_TRUE(exists("target/keep"));

  EXPECT_TRUE(removeTree(path("single")).has_value());
  EXPECT_FALSE(exists("single"));

  EXPECT_TRUE(removeTree(path("missing")).has_value());
  // Here the parent is absent too, which lstat also reports as ENOENT, hence success.
  EXPECT_TRUE(removeTree(path("missing/deeper")).has_value());
}

// A directory the deleting user cannot write keeps its entries; everything
// else goes, and the first error names the entry that could not be deleted.
// Run as an unprivileged identity: root ignores directory permissions.
TEST_F(RemoveTest, RemoveTreeDeletesAllItCanAndReportsFirstError) {
  const uid_t nobody = 65534;
  dir("tree/locked");
  file("tree/locked/stuck");
  dir("tree/a/deeper");
  file("tree/a/deeper/x");
  file("tree/z");
  if (::geteuid() == 0) {
    for (auto& e : fs::recursive_directory_iterator(dir_))
      ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
    // The iterator does not yield its own starting directory. mkdtemp made that one with mode
    // 0700, so without this the child could not even reach the tree.
    ASSERT_EQ(::chown(dir_.c_str(), nobody, nobody), 0);
  }
  // Mode 0555 still allows listing and lstat, so the failure comes from unlinking "stuck".
  ASSERT_EQ(::chmod(path("tree/locked").c_str(), 0555), 0);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    // The group goes first: after setuid the process may no longer change it. Failures in the
    // child become exit codes, which the parent checks.
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
    auto st = removeTree(path("tree"));
    std::string text = st ? "ok" : st.error().text;
    if (::write(pipeFds[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string got;
  char buf[512];
  // Reading ends once no write end is open, so the parent must have closed its own copy before
  // this loop.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // "locked" and "tree" then fail as non-empty, but those errors come after the one for "stuck"
  // and are dropped, whatever order the names are read in.
  EXPECT_EQ(got, "remove " + path("tree/locked/stuck") + ": permission denied");
  EXPECT_TRUE(exists("tree/locked/stuck"));
  EXPECT_FALSE(exists("tree/a"));
  EXPECT_FALSE(exists("tree/z"));
}

}  // namespace
}  // namespace tarvo
