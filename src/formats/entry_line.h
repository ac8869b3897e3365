// The lines that send a domain to the unroutable addresses: a list's entry
// line, which the managed hosts block also writes as the IPv4 half of each
// entry pair, and the block's IPv6 half.
#pragma once

#include <string_view>

namespace tarvo {

// The usual entry line of a list is this prefix and one domain.
inline constexpr std::string_view kEntryPrefix = "0.0.0.0 ";
inline constexpr std::string_view kIPv6Prefix = ":: ";

}  // namespace tarvo
