// The lines that send a domain to the unroutable addresses: a list's entry
// line, which the managed hosts block also writes as the IPv4 half of each
// entry pair, and the block's IPv6 half.
#pragma once

#include <cstring>
#include <string_view>

namespace tarvo {

// The usual entry line of a list is this prefix and one domain.
inline constexpr std::string_view kEntryPrefix = "0.0.0.0 ";
inline constexpr std::string_view kIPv6Prefix = ":: ";

// Calls `f` with the rest of each line of `text` that begins with
// kEntryPrefix, the lines cut at every line feed, looked for behind the prefix.
template <class F>
void forEachEntry(std::string_view text, F f) {
  for (const char *p = text.data(), *end = p + text.size(); p < end;) {
    const bool entry = std::string_view(p, end).starts_with(kEntryPrefix);
    const char* from = entry ? p + kEntryPrefix.size() : p;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
    if (entry) f(std::string_view(from, lf != nullptr ? lf : end));
    p = lf != nullptr ? lf + 1 : end;
  }
}

}  // namespace tarvo
