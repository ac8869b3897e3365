// The text of a failed result, for tests that compare errors.
#pragma once

#include <string>

#include "platform/error.h"

namespace tarvo::testutil {

// The error's text, or "" on success.
template <class T>
std::string errorText(const std::expected<T, Error>& r) {
  return r ? "" : r.error().text;
}

}  // namespace tarvo::testutil
