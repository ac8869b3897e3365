#include "testutil/engine_fixture.h"

#include <sys/stat.h>

namespace tarvo::testutil {

std::string makeList(int count, const std::string& zone) {
  std::string list = "# Lista de prueba\n# Domains: " + std::to_string(count) + "\n";
  for (int i = 0; i < count; ++i) list += "0.0.0.0 d" + std::to_string(i) + "." + zone + "\n";
  return list;
}

void EngineFixture::SetUp() {
  ASSERT_FALSE(dir_.root.empty());
  ASSERT_EQ(::mkdir(dir_.path("data").c_str(), 0755), 0);
  engine_ = Engine{dir_.path("hosts"), dir_.path("data"), [this]() -> Status {
                     ++flushes_;
                     if (!flushError_.empty()) return fail(flushError_);
                     return {};
                   }};
}

}  // namespace tarvo::testutil
