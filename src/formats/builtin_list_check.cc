// Build step: fails the build when the program's own list reader refuses
// the built-in list or it is not in canonical form (canonicalList), which
// lets a run take its domains straight from its lines; otherwise writes the
// header that gives the program the list's size, so that no run counts it.
//   tarvo_builtin_list_check <list file> <header to write>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "formats/blocklist.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarvo_builtin_list_check <list file> <header to write>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << argv[1] << ": cannot be read\n";
    return 1;
  }
  const std::string list((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const tarvo::Result<tarvo::DomainList> parsed = tarvo::parseList(list);
  if (!parsed) {
    std::cerr << argv[1] << ": the built-in list is refused: " << parsed.error().text << "\n";
    return 1;
  }
  if (!tarvo::canonicalList(list)) {
    std::cerr << argv[1] << ": the built-in list must name each domain once, on a line of its own that is \""
              << tarvo::kEntryPrefix << "\" and the name, lower-case, in byte order, with line feeds only\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Written by the build from " << argv[1] << ", which the list reader accepted, in canonical form.\n"
      << "#pragma once\n\n#include <cstddef>\n\nnamespace tarvo {\n\n"
      << "inline constexpr std::size_t kBuiltinListDomains = " << parsed->size() << ";\n\n}  // namespace tarvo\n";
  out.close();
  if (!out) {
    std::cerr << argv[2] << ": cannot be written\n";
    return 1;
  }
  return 0;
}
