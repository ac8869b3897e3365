/*
 * Runs a body in a forked child, so that a change of user or mounts stays out of the calling
 * process, and returns the child's text through a pipe. An empty result means that no text came
 * back and the child exited with 0.
 */
#include "testutil/child.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>

namespace tarvo::testutil {

namespace {

// Empty when the child now has private mounts, else why not.
std::string enterPrivateMounts() {
#ifdef __linux__
  // A new namespace inherits shared propagation, so without MS_PRIVATE the child's mounts could
  // still spread to the parent's.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mount namespace: ") + std::strerror(errno) + "\n";
  return "";
#else
  return "private mount namespace: Linux only\n";
#endif
}

}  // namespace

std::string inChild(bool privateMounts, const std::function<void(Findings&)>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipeFds[0]);
    Findings f;
    if (privateMounts) f.text = enterPrivateMounts();
    if (f.text.empty()) body(f);
    (void)!::write(pipeFds[1], f.text.data(), f.text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[512];
  // Drained before waitpid: a child with more text than the pipe holds would otherwise block in
  // write while the parent waits.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child ended abnormally\n";
  return out;
}

std::string inChildAsNobody(const std::function<void(Findings&)>& body) {
  return inChild(false, [&](Findings& f) {
    // Groups go first, since setuid takes away the right to change them.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      f.expect(false, std::string("becoming nobody: ") + std::strerror(errno));
      return;
    }
    body(f);
  });
}

}  // namespace tarvo::testutil
