#include "formats/list_stamp.h"

#include "formats/blocklist.h"
#include "formats/text.h"

namespace tarvo {

std::optional<Instant> listStamp(std::string_view list) {
  LineScanner lines(list, kMaxListLine);
  for (std::string_view line; lines.next(line);) {
    line = trim(line);
    if (!line.starts_with(kGeneratedPrefix)) continue;
    Result<Instant> stamp = parseRfc3339(trim(line.substr(kGeneratedPrefix.size())));
    if (!stamp) return std::nullopt;
    return *stamp;
  }
  return std::nullopt;
}

}  // namespace tarvo
