#include "platform/path.h"

namespace tarvo {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string directoryOf(std::string_view path) {
  path = withoutTrailingSlashes(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  const std::string_view dir = withoutTrailingSlashes(path.substr(0, slash));
  return dir.empty() ? "/" : std::string(dir);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (!path.ends_with('/')) path += '/';
  path.append(name);
  return path;
}

}  // namespace tarvo
