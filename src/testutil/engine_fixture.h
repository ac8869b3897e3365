// Test helpers for the engine and its callers: valid lists, error texts, and
// a fixture with a hosts file path, a data directory and a counting flush.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "platform/error.h"
#include "testutil/files.h"

namespace tarvo::testutil {

// A valid list of `count` domains named d<i>.<zone>, with its count line.
std::string makeList(int count, const std::string& zone = "ads.example");

// The error's text, or "" on success.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "" : r.error().text;
}

// A hosts file path and a data directory in a scratch directory, and a flush
// that counts its calls and fails with flushError_ when that is set.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string hosts() const { return contentOf(engine_.hostsPath); }
  std::string data(std::string_view name) const { return engine_.dataFile(name); }

  ScratchDir dir_;
  Engine engine_;
  int flushes_ = 0;
  std::string flushError_;
};

}  // namespace tarvo::testutil
