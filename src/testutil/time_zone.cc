#include "testutil/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace tarvo::testutil {

ZoneForTest::ZoneForTest(const char* zone) {
  const char* old = std::getenv("TZ");
  had_ = old != nullptr;
  if (had_) saved_ = old;
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ZoneForTest::~ZoneForTest() {
  if (had_) {
    ::setenv("TZ", saved_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace tarvo::testutil
