// Test helpers for work that must run in a process of its own: a forked
// child that reports its findings to the test, private mounts, and an
// unprivileged identity.
#pragma once

#include <functional>
#include <string>

namespace tarvo::testutil {

// Findings of a child process, one line per failed check.
struct Findings {
  std::string text;
  void expect(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

// Runs `body` in a forked child and returns its findings: empty when every
// check held. With `privateMounts` the child first gets its own mount
// namespace, in which every mount is private (Linux only; elsewhere that is
// a finding).
std::string inChild(bool privateMounts, const std::function<void(Findings&)>& body);

// The unprivileged user and group the tests switch to.
inline constexpr unsigned kNobody = 65534;

// inChild, in a child that first becomes user and group kNobody, without
// supplementary groups, when it runs as root (a failure to is a finding).
std::string inChildAsNobody(const std::function<void(Findings&)>& body);

}  // namespace tarvo::testutil
