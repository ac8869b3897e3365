// The blocklist format: its limits, the domain rule, and the reader that the
// list server's body, the stored list and the built-in list all pass
// through; the built-in list itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tarvo {

// Distinct lower-case domains, sorted ascending by byte value.
using DomainList = std::vector<std::string>;

constexpr std::size_t kMaxListBytes = 16 * 1024 * 1024;
// The most bytes a list line may hold together with its line feed.
constexpr std::size_t kMaxListLine = 4096;
constexpr std::size_t kMinListDomains = 10000;

// The usual entry line is this prefix and one domain. The managed hosts
// block writes the same line as the IPv4 half of each entry pair.
inline constexpr std::string_view kEntryPrefix = "0.0.0.0 ";

// Accepts the whole list and returns its domains, or refuses it with one
// error; the first defect in line order decides which.
Result<DomainList> parseList(std::string_view list);

// A list body that passed parseList, and the domains parseList gave for it.
// validateList makes one; whoever holds one need not read the body again.
struct ValidatedList {
  std::string body;
  DomainList domains;
};

// parseList on `body`, keeping the body with its domains.
Result<ValidatedList> validateList(std::string body);

// The number of domains parseList would return, or its error, without
// building the strings: for callers that only show the size.
Result<std::size_t> countList(std::string_view list);

// The domain rule every listed name must satisfy (applied to lower-cased
// names): at most 253 bytes, at least one dot, not an IPv4 address in
// dotted-decimal form, and labels of 1 to 63 bytes of a-z, 0-9 and "-" that
// neither begin nor end with "-".
bool validDomain(std::string_view name);

// The list compiled into the program, from data/hosts.txt. The build reads
// it with this reader and fails if it is refused: it is always valid.
std::string_view builtinList();
// The number of domains parseList returns for it, counted by the build.
std::size_t builtinListSize();

}  // namespace tarvo
