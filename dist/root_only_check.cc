// What make install checks on macOS, by the rule the program applies to its
// own file before each download (checkRootOnlyProgram), access lists
// included:
//   root-only-check directory DIR  DIR (or, missing, the nearest directory
//                                  above it) and every directory above, DIR
//                                  the program's own;
//   root-only-check program FILE   the installed program and its directory.
// Prints the refusal on standard error and ends with status 1.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.h"
#include "platform/path.h"
#include "platform/profile.h"
#include "platform/root_only.h"

int main(int argc, char** argv) {
  using namespace tarvo;
  if (argc != 3 || (std::string_view(argv[1]) != "directory" && std::string_view(argv[1]) != "program")) {
    std::fprintf(stderr, "usage: %s directory DIR | program FILE\n", argv[0]);
    return 2;
  }
  FileSystem& fs = realFileSystem();
  const std::string path = argv[2];
  const std::optional<gid_t> group = hostProfile().ancestorWriterGroup;
  Status result;
  if (std::string_view(argv[1]) == "program") {
    result = checkRootOnlyProgram(fs, path, group);
  } else {
    std::string from = path;
    struct stat st;
    while (from != "/" && fs.lstat(from.c_str(), &st) != 0 && errno == ENOENT) from = directoryOf(from);
    result = checkRootOnlyPath(fs, from, path, group);
  }
  if (result) return 0;
  std::fprintf(stderr, "%s\n", result.error().text.c_str());
  return 1;
}
