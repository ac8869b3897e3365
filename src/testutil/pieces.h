// Contents that are handed over in pieces, each in one string: for tests,
// fuzzers and benchmarks that compare or keep them whole.
#pragma once

#include <string>
#include <string_view>

#include "formats/hosts_block.h"
#include "platform/piece_sink.h"

namespace tarvo::testutil {

// What `write` hands to its sink, joined.
template <class Write>
std::string joined(const Write& write) {
  std::string out;
  write([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

// The user content of a cut hosts content.
inline std::string userContentOf(const Stripped& cut) {
  return joined([&](const PieceSink& put) { cut.writeUserTo(put); });
}

// A new hosts content, whole.
inline std::string wholeOf(const HostsContent& content) {
  return joined([&](const PieceSink& put) { content.writeTo(put); });
}

}  // namespace tarvo::testutil
