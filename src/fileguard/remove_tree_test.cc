#include "fileguard/remove_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testutil/child.h"
#include "testutil/faulty_file_system.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class RemoveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.root.empty()); }
  void TearDown() override {
    // Undo the modes some tests set so the scratch directory can go.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.root, ec); it != fs::end(it); ++it)
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }

  std::string path(const std::string& name) const { return dir_.path(name); }
  void file(const std::string& name) { ASSERT_TRUE(testutil::put(path(name), "x")); }
  void dir(const std::string& name) { fs::create_directories(path(name)); }
  bool exists(const std::string& name) const { return testutil::exists(path(name)); }

  testutil::ScratchDir dir_;
  FileSystem& fs_ = realFileSystem();
};

TEST_F(RemoveTest, RemoveEntryDeletesFileEmptyDirectoryAndLinkOnly) {
  file("f");
  dir("empty");
  dir("target");
  file("target/keep");
  fs::create_directory_symlink(path("target"), path("link"));

  for (const char* name : {"f", "empty", "link"}) {
    EXPECT_EQ(removeEntry(fs_, path(name)), 0) << name;
    EXPECT_FALSE(exists(name)) << name;
  }
  EXPECT_TRUE(exists("target/keep"));
}

TEST_F(RemoveTest, RemoveEntryChoosesTheTellingError) {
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
  for (const Case& c : cases) EXPECT_EQ(removeEntry(fs_, c.path), c.err) << c.path;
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
  ASSERT_EQ(::mkfifo(path("tree/fifo").c_str(), 0600), 0);

  ASSERT_TRUE(removeTree(fs_, path("tree")).has_value());
  EXPECT_FALSE(exists("tree"));
  EXPECT_TRUE(exists("outside/keep"));
  EXPECT_TRUE(exists("outside/inner/keep"));
}

TEST_F(RemoveTest, RemoveTreeOnLinkFileOrNothing) {
  dir("target");
  file("target/keep");
  fs::create_directory_symlink(path("target"), path("rootlink"));
  file("single");

  EXPECT_TRUE(removeTree(fs_, path("rootlink")).has_value());
  EXPECT_FALSE(exists("rootlink"));
  EXPECT_TRUE(exists("target/keep"));

  EXPECT_TRUE(removeTree(fs_, path("single")).has_value());
  EXPECT_FALSE(exists("single"));

  EXPECT_TRUE(removeTree(fs_, path("missing")).has_value());
  EXPECT_TRUE(removeTree(fs_, path("missing/deeper")).has_value());
}

// Each call of a tree deletion failing in turn, on tree/a/x: the error names
// the call and the entry, whatever the failure does not hold up is deleted,
// and no descriptor stays open.
TEST_F(RemoveTest, RemoveTreeReportsEachFailingCall) {
  using Call = testutil::FaultyFileSystem::Call;
  const struct {
    Call call;
    int nth;
    const char* op;
    const char* entry;
    int left;  // how many of tree, tree/a and tree/a/x are left
  } cases[] = {
      {Call::fstatat, 1, "lstat", "tree", 3},
      {Call::openat, 1, "open", "tree", 3},
      {Call::fstat, 1, "fstat", "tree", 3},
      {Call::fstatat, 2, "lstat", "tree/..", 3},
      {Call::isMountRoot, 1, "statx", "tree", 3},
      {Call::readDirectory, 1, "readdir", "tree", 3},
      {Call::fstatat, 3, "lstat", "tree/a", 3},
      {Call::openat, 2, "open", "tree/a", 3},
      {Call::isMountRoot, 2, "statx", "tree/a", 3},
      {Call::readDirectory, 2, "readdir", "tree/a", 3},
      {Call::unlinkat, 1, "remove", "tree/a/x", 3},
      {Call::unlinkat, 2, "remove", "tree/a", 2},
      {Call::unlinkat, 3, "remove", "tree", 1},
  };
  const char* const chain[] = {"tree", "tree/a", "tree/a/x"};
  for (const auto& c : cases) {
    const std::string error = std::string(c.op) + " " + path(c.entry) + ": input/output error";
    SCOPED_TRACE(error);
    dir("tree/a");
    file("tree/a/x");
    testutil::FaultyFileSystem faulty;
    faulty.failCall(c.call, c.nth, EIO);
    const Status st = removeTree(faulty, path("tree"));
    EXPECT_EQ(st ? "" : st.error().text, error);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exists(chain[i]), i < c.left) << chain[i];
    EXPECT_EQ(faulty.openDescriptors(), 0u);
    fs::remove_all(path("tree"));
  }

  // A platform that cannot tell a mount's root leaves the device numbers to
  // tell.
  dir("tree/a");
  testutil::FaultyFileSystem faulty;
  faulty.failCall(Call::isMountRoot, 1, ENOTSUP);
  faulty.failCall(Call::isMountRoot, 2, ENOTSUP);
  EXPECT_TRUE(removeTree(faulty, path("tree")).has_value());
  EXPECT_FALSE(exists("tree"));
}

#ifdef __linux__
// A file system mounted on the tree's root or inside it is left whole, and
// its directory fails as the kernel fails the removal of a mount point:
// whether it has a device of its own (tmpfs) or shares its parent's (a bind
// mount of a directory on the same file system). Everything else goes.
TEST_F(RemoveTest, RemoveTreeLeavesMountedFileSystemsWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const struct {
    const char* what;
    const char* mountPoint;
    bool tmpfs;
  } cases[] = {
      {"a tmpfs on the root", "tree", true},
      {"a bind mount on the root", "tree", false},
      {"a tmpfs inside", "tree/inner", true},
      {"a bind mount inside", "tree/inner", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir("tree/inner");
    file("tree/other");
    dir("elsewhere");
    const std::string findings = testutil::inChild(true, [&](testutil::Findings& f) {
      const std::string at = path(c.mountPoint);
      const int mounted = c.tmpfs ? ::mount("tarvo-test", at.c_str(), "tmpfs", 0, "mode=0755")
                                  : ::mount(path("elsewhere").c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
      f.expect(mounted == 0, "mount: " + errnoText(errno));
      f.expect(testutil::put(at + "/kept", "x"), "a file on the mounted file system");
      const Status st = removeTree(fs_, path("tree"));
      f.expect(!st && st.error().text == "remove " + at + ": device or resource busy",
               "result: " + (st ? std::string("ok") : st.error().text));
      f.expect(testutil::exists(at + "/kept"), "the mounted file system is whole");
      if (at != path("tree")) f.expect(!testutil::exists(path("tree/other")), "the rest of the tree is deleted");
    });
    EXPECT_EQ(findings, "");
    fs::remove_all(path("tree"));
    fs::remove_all(path("elsewhere"));
  }
}
#endif

// A directory the deleting user cannot write keeps its entries; everything
// else goes, and the first error names the entry that could not be deleted.
// Run as an unprivileged identity: root ignores directory permissions.
TEST_F(RemoveTest, RemoveTreeDeletesAllItCanAndReportsFirstError) {
  dir("tree/locked");
  file("tree/locked/stuck");
  dir("tree/a/deeper");
  file("tree/a/deeper/x");
  file("tree/z");
  if (::geteuid() == 0) {
    for (auto& e : fs::recursive_directory_iterator(dir_.root))
      ASSERT_EQ(::lchown(e.path().c_str(), testutil::kNobody, testutil::kNobody), 0);
    ASSERT_EQ(::chown(dir_.root.c_str(), testutil::kNobody, testutil::kNobody), 0);
  }
  ASSERT_EQ(::chmod(path("tree/locked").c_str(), 0555), 0);

  const std::string findings = testutil::inChildAsNobody([&](testutil::Findings& f) {
    const Status st = removeTree(fs_, path("tree"));
    f.expect(!st && st.error().text == "remove " + path("tree/locked/stuck") + ": permission denied",
             "result: " + (st ? std::string("ok") : st.error().text));
  });
  EXPECT_EQ(findings, "");
  EXPECT_TRUE(exists("tree/locked/stuck"));
  EXPECT_FALSE(exists("tree/a"));
  EXPECT_FALSE(exists("tree/z"));
}

}  // namespace
}  // namespace tarvo
