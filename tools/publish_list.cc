// publish-list: builds the list tarvo-velmar downloads from filter lists in
// the EasyList format, lists made to complement them (--complement) and
// hosts-format lists (--hosts), with the tracker hosts of the vendors'
// documentation that it carries (data/vendor-hosts.txt), and writes it only
// when the tool's own reader accepts it. See docs/list-server.md. The list
// names each list it was made from, and its licence, in a comment; --builtin
// writes the form of the built-in list instead, whose sources data/README.md
// credits (make builtin-list).
//
//   publish-list [--builtin] [-o OUTPUT] [--complement LIST]... [--hosts LIST]... FILTER-LIST...
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fileguard/fileguard.h"
#include "platform/file_system.h"
#include "tools/filter_rules.h"
#include "tools/vendor_hosts.h"

namespace {

constexpr char kUsage[] =
    "usage: publish-list [--builtin] [-o OUTPUT] [--complement LIST]... [--hosts LIST]... FILTER-LIST...\n";

bool readWhole(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = std::move(all).str();
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo;
  std::string output = "hosts.txt";
  std::vector<std::string> inputs;
  std::vector<ListKind> kinds;
  bool builtin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if ((arg == "--complement" || arg == "--hosts") && i + 1 < argc) {
      inputs.push_back(argv[++i]);
      kinds.push_back(arg == "--hosts" ? ListKind::Hosts : ListKind::Complement);
    } else if (arg == "--builtin") {
      builtin = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg.starts_with("-") && arg != "-") {
      std::cerr << kUsage;
      return 2;
    } else {
      inputs.push_back(arg);
      kinds.push_back(ListKind::Filters);
    }
  }
  if (std::ranges::find(kinds, ListKind::Filters) == kinds.end()) {
    std::cerr << kUsage;
    return 2;
  }

  std::vector<std::string> texts(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    errno = 0;
    if (!readWhole(inputs[i], texts[i])) {
      std::cerr << "publish-list: cannot read " << inputs[i] << ": "
                << (errno != 0 ? std::strerror(errno) : "read error") << "\n";
      return 1;
    }
  }
  std::vector<SourceList> lists;
  std::vector<FilterListSource> sources;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    lists.push_back({texts[i], kinds[i]});
    if (!builtin)
      sources.push_back(describeSource(texts[i], std::filesystem::path(inputs[i]).filename().string(), kinds[i]));
  }
  lists.push_back({vendorHosts(), ListKind::Hosts});
  if (!builtin) sources.push_back(describeSource(vendorHosts(), "vendor-hosts.txt", ListKind::Hosts));

  const HostSelection hosts = selectHosts(lists);
  const Result<std::string> list = buildList(hosts.domains, std::time(nullptr), sources);
  if (!list) {
    std::cerr << "publish-list: " << output << " not written: tarvo-velmar would refuse it: "
              << list.error().text << " (" << hosts.domains.size() << " domains; a list needs at least "
              << kMinListDomains << " and at most " << kMaxListBytes << " bytes)\n";
    return 1;
  }
  if (Status written = atomicWrite(realFileSystem(), output, *list, 0644); !written) {
    std::cerr << "publish-list: " << written.error().text << "\n";
    return 1;
  }
  std::cout << output << ": " << hosts.domains.size() << " domains, " << list->size() << " bytes\n"
            << "  kept:     " << hosts.blockRules << " whole-host rules (||name^, alone or with $third-party)\n"
            << "            " << hosts.serverRules
            << " rules of the ad-server and tracking-server sections for scripts and requests\n"
            << "            " << hosts.namesBelow << " names below a kept name that other rules block\n"
            << "            " << hosts.listedNames
            << " names of hosts lists, the vendors' tracker hosts of data/vendor-hosts.txt included\n"
            << "  left out: " << hosts.allowedNames
            << " names under a whole-host exception (@@||name^, for the name or one above it)\n"
            << "            " << hosts.cancelledRules << " rules voided by $badfilter\n"
            << "            " << hosts.partialNames
            << " names of hosts lists that the filter lists block only for some requests\n"
            << "            " << hosts.invalidNames << " names that are not domain names or name the machine itself\n"
            << "            " << hosts.otherRules << " other rules (other options, paths, wildcards, element hiding)\n";
  return 0;
}
