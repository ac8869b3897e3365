#include "engine/engine.h"

#include "platform/path.h"

namespace tarvo {

std::string Engine::dataFile(std::string_view name) const { return joinPath(dataDir, name); }

}  // namespace tarvo
