// Filter lists in the EasyList format (the Adblock Plus rule syntax that
// EasyList and EasyPrivacy are written in), read as far as a hosts file can
// follow them. A hosts line sends one exact name nowhere, for every program
// and every kind of request. A rule that blocks a whole host with no
// condition says the same; so does one that blocks it for every third-party
// request, since a host that a filter list blocks on every site but its own
// is a tracker's or an advertiser's host. Rules limited to some request
// types or some sites are left out: blocking their hosts whole would break
// what the filter list lets through.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

enum class RuleKind {
  BlockHost,  // "||name^" with no option, or with "$third-party" ("$3p") alone
  AllowHost,  // "@@||name^", with or without options: some request to the host,
              // or to a name below it, is to go through
  Comment,    // "! ...", a "[Adblock Plus ...]" header, or a blank line
  Other,      // every other rule: a block rule with any other option (a request
              // type, "domain=", "~third-party", "important", ...), paths,
              // wildcards, anchors, element hiding (##), scriptlets, exceptions
              // for a path, and exceptions that only turn off element hiding
};

struct Rule {
  RuleKind kind = RuleKind::Other;
  std::string_view name;  // as written, for BlockHost and AllowHost
};

// Classifies one line (line feed already cut; a carriage return and spaces or
// tabs around it are ignored).
Rule classifyRule(std::string_view line);

// The hosts of some filter lists, and what was left out.
struct HostSelection {
  std::vector<std::string> domains;  // lower-cased, valid, sorted, each once
  std::size_t blockRules = 0;       // BlockHost rules read
  std::size_t allowedNames = 0;     // names dropped for an exception of theirs or of a name above them
  std::size_t invalidNames = 0;     // names that break the domain rule
  std::size_t otherRules = 0;       // rules of any other kind
};

// Every name a BlockHost rule of any of the lists names, lower-cased as the
// tool lower-cases, less the names that an AllowHost rule of any of the lists
// names or lies above ("@@||cdn.example^" also frees "img.cdn.example"), and
// less the names that break the tool's domain rule.
HostSelection selectHosts(const std::vector<std::string_view>& filterLists);

// How a filter list names itself in its header, the comment lines before its
// first rule ("! Title: ...", "! Homepage: ...", "! Licence: ..." or
// "! License: ..."): what a list made from it credits, as the filter lists'
// licences ask. Control characters become spaces and each value is cut to
// kMaxSourceValue bytes.
struct FilterListSource {
  std::string title;     // `fallbackTitle` when the header gives none
  std::string homepage;  // empty when the header gives none
  std::string licence;   // empty when the header gives none
};
inline constexpr std::size_t kMaxSourceValue = 256;
FilterListSource describeSource(std::string_view filterList, std::string_view fallbackTitle);

// The list text in the tool's format: the title line, the generation time in
// UTC (kGeneratedPrefix, then RFC 3339 with the offset written +00:00), the
// count line, one "# Source: " line for each of `sources`, then
// "0.0.0.0 name" for each domain in the given order, each line ended by a
// line feed. Without sources it is the form of the built-in list, whose
// sources are credited beside it (data/README.md).
std::string formatList(const std::vector<std::string>& domains, std::time_t generated,
                       const std::vector<FilterListSource>& sources);

// formatList, but only when the tool's own reader accepts the result and
// reads back exactly `domains`, and the generation time reads back as
// `generated`; otherwise the reason.
Result<std::string> buildList(const std::vector<std::string>& domains, std::time_t generated,
                              const std::vector<FilterListSource>& sources);

}  // namespace tarvo
