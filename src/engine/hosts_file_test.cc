// The hosts file's replacement: what the new file carries of the old one,
// the temporary file while it is written, a file that another program
// changes meanwhile, every step of the rights failing, and a file protected
// against changes.
#include "engine/hosts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protection.h"
#include "engine/update.h"
#include "testutil/child.h"
#include "testutil/engine_fixture.h"
#include "testutil/faulty_file_system.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using Call = testutil::FaultyFileSystem::Call;
using testutil::contentOf;
using testutil::errorText;
using testutil::exists;
using testutil::modeOf;
using testutil::put;
using testutil::statOf;

constexpr char kUserHosts[] = "127.0.0.1 localhost\n192.168.1.9 nas";
constexpr std::string_view kChangedMeanwhile = "hosts modificado por otro programa durante la escritura";

// The text with the number of every temporary file's name as "N".
std::string anyTemp(const std::string& text) {
  constexpr std::string_view kStem = ".tarvo-write-";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(kStem, from)) != std::string::npos;) {
    size_t digits = at + kStem.size();
    size_t end = text.find_first_not_of("0123456789", digits);
    if (end == std::string::npos) end = text.size();
    out.append(text, from, digits - from);
    if (end > digits) out += 'N';
    from = end;
  }
  return out.append(text, from);
}

class HostsFileTest : public testutil::EngineFixture {
 protected:
  // Replaces the hosts file with what it held plus `suffix`; counts the
  // tries.
  Status rewrite(std::string_view suffix = "# nuevo\n") {
    return rewriteHosts(engine_, [this, suffix](std::string_view hosts) -> Result<NewHosts> {
      ++tries_;
      return NewHosts{.content = LargeString(hosts).append(suffix)};
    });
  }

  std::string temp() const { return dir_.path(".tarvo-write-N"); }
  std::vector<std::string> leftovers() const { return testutil::tempLeftovers(dir_.root); }

  int tries_ = 0;
};

// Sets, or looks for, an extended attribute of `path` through the real file
// system, whose attribute calls take the same arguments on every system.
bool setAttribute(const std::string& path, const char* name, std::string_view value) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool set = fd >= 0 && realFileSystem().fsetxattr(fd, name, value.data(), value.size()) == 0;
  if (fd >= 0) ::close(fd);
  return set;
}
bool hasAttribute(const std::string& path, const char* name) {
  char value[64];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool has = fd >= 0 && realFileSystem().fgetxattr(fd, name, value, sizeof value) >= 0;
  if (fd >= 0) ::close(fd);
  return has;
}

#ifdef __linux__
// An extended attribute of `path`, or "-" when it has none.
std::string attributeOf(const std::string& path, const char* name) {
  char value[256];
  const ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? "-" : std::string(value, static_cast<std::size_t>(n));
}

// An access list in Linux's attribute form: a version, then (tag,
// permissions, id) entries.
std::string accessList(std::initializer_list<std::array<unsigned, 3>> entries) {
  std::string bytes("\x02\0\0\0", 4);
  for (const auto& [tag, perm, id] : entries) {
    for (unsigned v : {tag, perm}) bytes.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)});
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((id >> shift) & 0xff));
  }
  return bytes;
}
constexpr unsigned kAnyId = 0xffffffff;

// The new file is the old one's in all but content: owner, group, mode,
// access list, security label and its other attributes; but not the file
// capability, which a hosts file, being no program, never carries.
TEST_F(HostsFileTest, TheNewFileHasTheOldOnesRightsButNoCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away and setting labels need root";
  put(engine_.hostsPath, kUserHosts, 0664);
  ASSERT_EQ(::chown(engine_.hostsPath.c_str(), 0, 4), 0);
  const std::string_view acl = testutil::sampleAccessList();
  if (::setxattr(engine_.hostsPath.c_str(), kAccessListAttribute, acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  const struct {
    const char* name;
    std::string value;
  } attributes[] = {
      {"security.selinux", "system_u:object_r:net_conf_t:s0"},
      {"user.origen", "instalador"},
      {"trusted.nota", "x"},
  };
  for (const auto& a : attributes)
    ASSERT_EQ(::setxattr(engine_.hostsPath.c_str(), a.name, a.value.data(), a.value.size(), 0), 0) << a.name;
  // Version 2, CAP_NET_BIND_SERVICE permitted.
  const std::string capability("\0\0\0\x02\0\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
  ASSERT_EQ(::setxattr(engine_.hostsPath.c_str(), "security.capability", capability.data(), capability.size(), 0), 0);
  const std::string aclBefore = attributeOf(engine_.hostsPath, kAccessListAttribute);
  const ino_t before = statOf(engine_.hostsPath).st_ino;

  const Status done = rewrite();
  ASSERT_TRUE(done) << errorText(done);
  const struct stat st = statOf(engine_.hostsPath);
  EXPECT_NE(st.st_ino, before);
  EXPECT_EQ(hosts(), std::string(kUserHosts) + "# nuevo\n");
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(attributeOf(engine_.hostsPath, kAccessListAttribute), aclBefore);
  for (const auto& a : attributes) EXPECT_EQ(attributeOf(engine_.hostsPath, a.name), a.value) << a.name;
  EXPECT_EQ(attributeOf(engine_.hostsPath, "security.capability"), "-");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A new file gets its directory's default access list. The new hosts file
// has the old one's, or none: a user the directory's defaults name must not
// be able to write to the hosts file once it is rewritten.
TEST_F(HostsFileTest, TheDirectorysDefaultAccessListIsNotInherited) {
  const std::string defaults = accessList({{0x01, 7, kAnyId}, {0x02, 6, testutil::kNobody}, {0x04, 5, kAnyId},
                                           {0x10, 7, kAnyId}, {0x20, 5, kAnyId}});
  if (::setxattr(dir_.root.c_str(), "system.posix_acl_default", defaults.data(), defaults.size(), 0) != 0)
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  ASSERT_EQ(::chmod(dir_.root.c_str(), 0755), 0);
  const std::string own = accessList({{0x01, 6, kAnyId}, {0x04, 4, kAnyId}, {0x08, 4, 4}, {0x10, 4, kAnyId},
                                      {0x20, 4, kAnyId}});
  for (bool hasOwn : {false, true}) {
    SCOPED_TRACE(hasOwn ? "with one of its own" : "without one");
    ::unlink(engine_.hostsPath.c_str());
    put(engine_.hostsPath, kUserHosts, 0664);
    ::removexattr(engine_.hostsPath.c_str(), kAccessListAttribute);  // the directory's, given by put
    ASSERT_EQ(::chmod(engine_.hostsPath.c_str(), 0664), 0);
    if (hasOwn) {
      ASSERT_EQ(::setxattr(engine_.hostsPath.c_str(), kAccessListAttribute, own.data(), own.size(), 0), 0);
    }
    const std::string before = attributeOf(engine_.hostsPath, kAccessListAttribute);
    const unsigned mode = modeOf(engine_.hostsPath);
    ASSERT_TRUE(rewrite());
    EXPECT_EQ(attributeOf(engine_.hostsPath, kAccessListAttribute), before);
    EXPECT_EQ(modeOf(engine_.hostsPath), mode);
    if (::geteuid() == 0) {
      EXPECT_EQ(testutil::inChildAsNobody([&](testutil::Findings& f) {
                  const int fd = ::open(engine_.hostsPath.c_str(), O_WRONLY | O_APPEND);
                  f.expect(fd < 0 && errno == EACCES, "nobody can append to the new hosts file");
                  if (fd >= 0) ::close(fd);
                }),
                "");
    }
  }
}
#endif

// The nine rwx bits of the old file, whatever the file-creation mask; set-
// user-id, set-group-id and sticky bits stay behind. While the temporary file
// is written it is its owner's alone.
TEST_F(HostsFileTest, TheNineRwxBitsAndAPrivateTemporaryFile) {
  const mode_t old = ::umask(077);
  for (unsigned mode : {0444u, 0644u, 0664u, 04755u | 01000u, 02770u}) {
    SCOPED_TRACE(mode);
    ::unlink(engine_.hostsPath.c_str());
    put(engine_.hostsPath, kUserHosts, mode);
    testutil::FaultyFileSystem fs;
    engine_.fs = &fs;
    unsigned whileWritten = 0;
    fs.beforeCall(Call::write, 1, [&] { whileWritten = modeOf(leftovers().at(0)); });
    ASSERT_TRUE(rewrite());
    EXPECT_EQ(whileWritten, 0600u);
    EXPECT_EQ(modeOf(engine_.hostsPath), mode & 0777);
  }
  ::umask(old);
}

// Another program changes the hosts file after it was read: while the new
// content is written, or right before the last look at the path, which comes
// one call before the rename. Its change is not undone: the run reads the
// file again and builds on what it finds.
TEST_F(HostsFileTest, AFileChangedSinceItWasReadIsReadAgain) {
  const std::string other = dir_.path("other");
  const std::string changedContent = "10.0.0.5 myhost\n";
  const struct {
    const char* name;
    std::function<void()> change;
    std::string content;  // what the file holds after the change
  } changes[] = {
      {"a line appended",
       [&] {
         const int fd = ::open(engine_.hostsPath.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "\n10.0.0.5 myhost", 16), 16);
         ::close(fd);
       },
       std::string(kUserHosts) + "\n10.0.0.5 myhost"},
      {"rewritten in place, same size, later time",
       [&] {
         put(engine_.hostsPath, "127.0.0.1 localhost\n192.168.1.9 sss");
         const struct timespec later[2] = {{0, UTIME_OMIT}, {statOf(engine_.hostsPath).st_mtime + 1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, engine_.hostsPath.c_str(), later, 0), 0);
       },
       "127.0.0.1 localhost\n192.168.1.9 sss"},
      {"replaced by another file",
       [&] {
         put(other, changedContent);
         ASSERT_EQ(::rename(other.c_str(), engine_.hostsPath.c_str()), 0);
       },
       changedContent},
      {"its mode changed", [&] { ASSERT_EQ(::chmod(engine_.hostsPath.c_str(), 0600), 0); }, kUserHosts},
      // As an access list or a label set on it: only its status-change time
      // tells.
      {"its status changed, nothing else",
       [&] {
         ::usleep(20000);  // past the clock's granularity
         ASSERT_EQ(::chmod(engine_.hostsPath.c_str(), 0644), 0);
       },
       kUserHosts},
  };
  const struct {
    const char* name;
    Call call;
    int nth;
  } moments[] = {{"while written", Call::write, 1}, {"before the last look", Call::lstat, 2}};
  for (const auto& c : changes) {
    for (const auto& m : moments) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      put(engine_.hostsPath, kUserHosts, 0644);
      testutil::FaultyFileSystem fs;
      engine_.fs = &fs;
      fs.beforeCall(m.call, m.nth, c.change);
      tries_ = 0;
      const Status done = rewrite();
      ASSERT_TRUE(done) << errorText(done);
      EXPECT_EQ(tries_, 2);
      EXPECT_EQ(hosts(), c.content + "# nuevo\n");
      EXPECT_EQ(fs.calls(Call::rename), 1);
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      EXPECT_EQ(fs.openDescriptors(), 0u);
    }
  }
}

// A program that changes the file at every try, or removes it: the run gives
// up, and what the program left stays.
TEST_F(HostsFileTest, AFileThatKeepsChangingOrGoesIsLeftAsItIs) {
  put(engine_.hostsPath, kUserHosts);
  testutil::FaultyFileSystem fs;
  engine_.fs = &fs;
  for (int k = 1; k <= kHostsAttempts; ++k)
    fs.beforeCall(Call::write, k, [&, k] { put(engine_.hostsPath, "10.0.0." + std::to_string(k) + " otro\n"); });
  EXPECT_EQ(errorText(rewrite()), kChangedMeanwhile);
  EXPECT_EQ(tries_, kHostsAttempts);
  EXPECT_EQ(hosts(), "10.0.0.3 otro\n");
  EXPECT_EQ(fs.calls(Call::rename), 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(fs.openDescriptors(), 0u);

  testutil::FaultyFileSystem removing;
  engine_.fs = &removing;
  removing.beforeCall(Call::write, 1, [&] { ::unlink(engine_.hostsPath.c_str()); });
  EXPECT_EQ(errorText(rewrite()), "lstat " + engine_.hostsPath + ": no such file or directory");
  EXPECT_FALSE(exists(engine_.hostsPath));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Each step of giving the rights failing: the ones that must succeed fail
// the write, with the target untouched and nothing left behind; an attribute
// the kernel does not let the tool read or set, and a file system without
// access lists, attributes or flags, are left be.
TEST_F(HostsFileTest, EachStepOfTheRightsFailing) {
  const std::string hostsPath = engine_.hostsPath;
  const struct {
    Call call;
    int err;
    std::string error;  // with {temp} the temporary file; "" for success
    bool keepsAttribute;
  } cases[] = {
      {Call::clearAccessList, EIO, "setacl {temp}: input/output error", true},
      {Call::clearAccessList, ENOTSUP, "", true},
      {Call::fchmod, EIO, "chmod {temp}: input/output error", true},
      {Call::flistxattr, EIO, "listxattr " + hostsPath + ": input/output error", true},
      {Call::flistxattr, ENOTSUP, "", false},
      {Call::fgetxattr, EIO, "getxattr " + hostsPath + ": input/output error", true},
      {Call::fgetxattr, EACCES, "", false},
      {Call::fsetxattr, EIO, "setxattr {temp}: input/output error", true},
      {Call::fsetxattr, EPERM, "", false},
      {Call::fsetxattr, EACCES, "", false},
      {Call::fsetxattr, ENOTSUP, "", false},
      {Call::fchown, EIO, "chown {temp}: input/output error", true},
      {Call::getFileFlags, EIO, "ioctl " + hostsPath + ": input/output error", true},
      {Call::getFileFlags, ENOTTY, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(testutil::nameOf(c.call)) + " " + std::strerror(c.err));
    ::unlink(hostsPath.c_str());
    put(hostsPath, kUserHosts, 0640);
    if (!setAttribute(hostsPath, "user.origen", "instalador"))
      GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    testutil::FaultyFileSystem fs;
    engine_.fs = &fs;
    fs.failCall(c.call, 1, c.err);
    const Status done = rewrite();
    std::string want = c.error;
    if (auto at = want.find("{temp}"); at != std::string::npos) want.replace(at, 6, temp());
    EXPECT_EQ(anyTemp(errorText(done)), want);
    EXPECT_EQ(fs.failures(), 1);
    EXPECT_EQ(hosts(), want.empty() ? std::string(kUserHosts) + "# nuevo\n" : kUserHosts);
    if (want.empty()) {
      EXPECT_EQ(modeOf(hostsPath), 0640u);
      EXPECT_EQ(hasAttribute(hostsPath, "user.origen"), c.keepsAttribute);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(fs.openDescriptors(), 0u);
  }
}

#ifdef __linux__
// An immutable or append-only hosts file stops each operation that would
// write it before its first write of any file: no backup, no stored list,
// no temporary file. One that would not write it goes on.
TEST_F(HostsFileTest, AProtectedHostsFileStopsEveryWriteBeforeItBegins) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting file flags needs root";
  const std::string refused = "archivo protegido contra cambios: " + engine_.hostsPath;
  const DomainList list = validateList(testutil::makeList(10002, "nueva.example")).value();
  const struct {
    std::string_view name;
    std::function<Status()> run;
  } actions[] = {
      {"on", [this] { return switchProtection(engine_, true); }},
      {"off", [this] { return switchProtection(engine_, false); }},
      {"update", [&] { return update(engine_, list); }},
  };
  for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    for (bool protectionOn : {false, true}) {
      for (const auto& a : actions) {
        SCOPED_TRACE(std::string(a.name) + (protectionOn ? ", protection on" : ", protection off") +
                     (flag == FS_APPEND_FL ? ", append-only" : ", immutable"));
        ::unlink(data(kBackupName).c_str());
        ::unlink(data(kStoredListName).c_str());
        put(engine_.hostsPath, kUserHosts);
        if (protectionOn) {
          ASSERT_TRUE(switchProtection(engine_, true));
          ::unlink(data(kBackupName).c_str());
        }
        const std::string before = hosts();
        if (!testutil::lockFile(engine_.hostsPath, flag)) GTEST_SKIP() << "no file flags here: " << std::strerror(errno);
        flushes_ = 0;
        const Status done = a.run();
        ASSERT_TRUE(testutil::lockFile(engine_.hostsPath, 0));
        // off and update write the hosts file only when it holds a block.
        const bool writes = a.name == "on" || protectionOn;
        EXPECT_EQ(errorText(done), writes ? refused : "");
        EXPECT_EQ(hosts(), before);
        EXPECT_FALSE(exists(data(kBackupName)));
        EXPECT_EQ(exists(data(kStoredListName)), a.name == "update" && !writes);
        EXPECT_EQ(flushes_, a.name == "off" && !writes ? 1 : 0);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
      }
    }
  }
}
#endif

}  // namespace
}  // namespace tarvo
