#include "engine/engine.h"

#include "platform/path.h"

namespace tarvo {

std::string Engine::dataFile(std::string_view name) const { return joinPath(dataDir, name); }

Status retryWhileHostsChanged(const std::function<Result<Replaced>()>& attempt) {
  for (int n = 0; n < kHostsAttempts; ++n) {
    Result<Replaced> r = attempt();
    if (!r) return fail(r.error());
    if (*r == Replaced::yes) return {};
  }
  return fail("hosts modificado por otro programa durante la escritura");
}

}  // namespace tarvo
