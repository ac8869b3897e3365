#include "testutil/lists.h"

namespace tarvo::testutil {

std::string makeList(int count, const std::string& zone) {
  std::string list = "# Lista de prueba\n# Domains: " + std::to_string(count) + "\n";
  for (int i = 0; i < count; ++i) list += "0.0.0.0 d" + std::to_string(i) + "." + zone + "\n";
  return list;
}

}  // namespace tarvo::testutil
