// The blocklist format: the list server's body, the stored list and the
// built-in list all pass through parseList.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tarvo {

// Distinct lower-case domains, sorted ascending by byte value.
using DomainList = std::vector<std::string>;

constexpr std::size_t kMaxListBytes = 16 * 1024 * 1024;
constexpr std::size_t kMinListDomains = 10000;

// Accepts the whole list and returns its domains, or refuses it with one error.
Result<DomainList> parseList(std::string_view list);

// The domain rule every listed name must satisfy (applied to lower-cased names).
bool validDomain(std::string_view name);

// The list compiled into the program.
std::string_view builtinList();

}  // namespace tarvo
