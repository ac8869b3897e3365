#include "platform/path.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(DirectoryOf, CutsTheLastElement) {
  EXPECT_EQ(directoryOf("/private/etc/hosts"), "/private/etc");
  EXPECT_EQ(directoryOf("/a/b/c"), "/a/b");
  EXPECT_EQ(directoryOf("/a/b/"), "/a");
  EXPECT_EQ(directoryOf("/a//b"), "/a");
  EXPECT_EQ(directoryOf("/hosts"), "/");
  EXPECT_EQ(directoryOf("/a"), "/");
  EXPECT_EQ(directoryOf("/"), "/");
  EXPECT_EQ(directoryOf("hosts"), ".");
}

TEST(WithoutTrailingSlashes, KeepsTheRoot) {
  EXPECT_EQ(withoutTrailingSlashes("/a/b//"), "/a/b");
  EXPECT_EQ(withoutTrailingSlashes("/a/b"), "/a/b");
  EXPECT_EQ(withoutTrailingSlashes("///"), "/");
  EXPECT_EQ(withoutTrailingSlashes(""), "");
}

TEST(JoinPath, AddsOneSlashWhereNoneIs) {
  EXPECT_EQ(joinPath("/var/lib/data", ".lock"), "/var/lib/data/.lock");
  EXPECT_EQ(joinPath("/var/lib/data/", "hosts.txt"), "/var/lib/data/hosts.txt");
  EXPECT_EQ(joinPath("/", "hosts"), "/hosts");
  EXPECT_EQ(joinPath("", "hosts"), "/hosts");
}

}  // namespace
}  // namespace tarvo
