// Test helpers for times: a fixed instant and a guard that sets the time
// zone for its lifetime.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo::testutil {

// 14 March 2025, 09:26:53 UTC, in seconds from the Unix epoch.
inline constexpr std::int64_t kMarch14 = 1741944413;

// Sets TZ for the life of the object, then restores it.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone);
  ~ZoneForTest();
  ZoneForTest(const ZoneForTest&) = delete;
  ZoneForTest& operator=(const ZoneForTest&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace tarvo::testutil
