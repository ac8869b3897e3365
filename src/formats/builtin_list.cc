/*
 * Exposes the list compiled into the program: its text is the bytes between two assembled symbols,
 * its domains are views into that text, and its size is a constant.
 */
#include "formats/blocklist.h"
#include "formats/builtin_list_size.h"

// Bounds of data/hosts.txt as assembled by builtin_list.S.
extern "C" const char tarvo_builtin_list[];
extern "C" const char tarvo_builtin_list_end[];

namespace tarvo {

std::string_view builtinList() {
  return std::string_view(tarvo_builtin_list, static_cast<std::size_t>(tarvo_builtin_list_end - tarvo_builtin_list));
}

DomainList builtinDomains() { return entryNames(builtinList()); }

std::size_t builtinListSize() { return kBuiltinListDomains; }

}  // namespace tarvo
