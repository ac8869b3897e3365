#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ErrorTest, SystemErrorsReadOpPathReasonInLowerCase) {
  EXPECT_EQ(systemError("lstat", "/x/y", ENOENT).text, "lstat /x/y: no such file or directory");
  EXPECT_EQ(systemError("open", "/l", ELOOP).text, "open /l: too many levels of symbolic links");
  EXPECT_EQ(systemError("rename", "/d/.tmp", "/d/f", EISDIR).text,
            "rename /d/.tmp /d/f: is a directory");
  EXPECT_EQ(errnoText(ENOTDIR), "not a directory");
}

TEST(ErrorTest, WrappedErrorKeepsItsCause) {
  Error inner("exit status 1");
  Error outer("hosts aplicado; no se pudo vaciar la caché DNS: " + inner.text, inner);
  ASSERT_NE(outer.unwrap(), nullptr);
  EXPECT_EQ(outer.unwrap()->text, "exit status 1");
  EXPECT_EQ(outer.unwrap()->unwrap(), nullptr);
  EXPECT_EQ(Error("plain").unwrap(), nullptr);
}

}  // namespace
}  // namespace tarvo
