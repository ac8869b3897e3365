#include "platform/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarvo {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool isUnsupported(int err) {
#if ENOTSUP != EOPNOTSUPP
  if (err == EOPNOTSUPP) return true;
#endif
  return err == ENOTSUP;
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(text));
}

Error systemError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return systemError(op, std::string(from).append(" ").append(to), err);
}

}  // namespace tarvo
