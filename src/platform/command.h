// A program started at an absolute path with its arguments (argv[0] is the
// path itself): what the platform profile names and a child process runs.
#pragma once

#include <string>
#include <vector>

namespace tarvo {

struct Command {
  std::string program;
  std::vector<std::string> args;
};

}  // namespace tarvo
