// Blocklists for the tests: valid list texts of any size.
#pragma once

#include <string>

namespace tarvo::testutil {

// A valid list of `count` domains named d<i>.<zone>, with its count line.
std::string makeList(int count, const std::string& zone = "ads.example");

}  // namespace tarvo::testutil
