// Content handed over in pieces: whoever makes a large content (a hosts file
// with its block) gives it piece by piece to whoever stores it (a file being
// written), so that it never has to be assembled in memory whole.
#pragma once

#include <functional>
#include <string_view>

namespace tarvo {

// Takes the next piece; false once it can take no more (a write failed), and
// the maker then stops.
using PieceSink = std::function<bool(std::string_view piece)>;

}  // namespace tarvo
