#include "cli/timestamp.h"

#include <cstdio>
#include <cstdlib>

namespace tarvo {

std::string localTimestamp(std::time_t when) {
  struct tm local {};
  if (::localtime_r(&when, &local) == nullptr) ::gmtime_r(&when, &local);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string text(buf, static_cast<std::size_t>(n));
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  const long minutes = std::labs(offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text + buf;
}

}  // namespace tarvo
