// A program started at an absolute path with its arguments: what the
// platform profile names and the child processes run.
#pragma once

#include <string>
#include <vector>

namespace tarvo {

// argv[0] is the path itself.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

}  // namespace tarvo
