// Filter lists in the EasyList format (the Adblock Plus rule syntax that
// EasyList and EasyPrivacy are written in, with the extensions of uBlock
// Origin's own lists), and lists in the hosts format, read as far as a hosts
// file can follow them. A hosts line sends one exact name nowhere, for every
// program and every kind of request. A rule that blocks a whole host with no
// condition says the same; so does one that blocks it for every third-party
// request, since a host that a filter list blocks on every site but its own
// is a tracker's or an advertiser's host. Rules limited to some request types
// or some sites are left out, but for the few that data/README.md names:
// blocking their hosts whole would break what the filter list lets through.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

enum class RuleKind {
  BlockHost,     // "||name^" with no option, or with "$third-party" ("$3p") alone
  BlockHostFor,  // "||name^$options" with any other options: the whole host, for
                 // some requests or some sites only
  BlockOnHost,   // a block rule for some addresses on a named host: "||name/path",
                 // "||name^*.js", "|https://name/...", with or without options
  AllowHost,     // "@@||name^", with or without options: some request to the host,
                 // or to a name below it, is to go through
  Cancel,        // "||name^$...,badfilter": the rule written the same without
                 // "badfilter", in any list, is void
  Comment,       // "! ...", a "[Adblock Plus ...]" header, or a blank line
  Other,         // every other rule: wildcards, host patterns cut short ("||name"),
                 // regular expressions, element hiding (##), scriptlets, exceptions
                 // for a path, and exceptions that only change how a page is
                 // filtered, not which requests go
};

struct Rule {
  RuleKind kind = RuleKind::Other;
  std::string_view name;     // the host as written, for every kind but Comment and Other
  std::string_view options;  // what follows the "$", as written
};

// Classifies one line (line feed already cut; a carriage return and spaces or
// tabs around it are ignored).
Rule classifyRule(std::string_view line);

// How publish-list reads a list (data/README.md gives each rule with its
// reasons).
enum class ListKind {
  // EasyList and the lists made like it: every kind of rule counts, and
  // their ad-server and tracking-server sections ("! *** ..._adservers.txt
  // ***") mark the hosts whose scripts and requests they block.
  Filters,
  // A list made to complement EasyList, such as uBlock Origin's own: its
  // "$third-party" rules and its exceptions for some sites mend single
  // sites rather than judge a host, so they are not taken.
  Complement,
  // "0.0.0.0 name", "127.0.0.1 name" (also "::" and "::1"), or a bare name
  // per line; "#" starts a comment. The filter lists' exceptions apply to
  // its names as to their own, and a name that they block only for some
  // requests stays out.
  Hosts,
};

struct SourceList {
  std::string_view text;
  ListKind kind = ListKind::Filters;
};

// The hosts of some lists, and what was left out.
struct HostSelection {
  std::vector<std::string> domains;  // lower-cased, valid, sorted, each once
  std::size_t blockRules = 0;        // whole-host block rules taken (BlockHost)
  std::size_t serverRules = 0;       // rules of the lists' server sections taken
  std::size_t cancelledRules = 0;    // rules taken but voided by a "badfilter" rule
  std::size_t namesBelow = 0;        // names of other rules, below a name kept
  std::size_t listedNames = 0;       // names of hosts-format lists kept
  std::size_t allowedNames = 0;      // names dropped for an exception of theirs or of a name above them
  std::size_t partialNames = 0;      // hosts-format names the filter lists block only in part
  std::size_t invalidNames = 0;      // names that break the domain rule, or name the machine itself
  std::size_t otherRules = 0;        // filter rules of any other kind
};

// The names data/README.md's rules take from `lists`, lower-cased as the tool
// lower-cases, less the names that an exception of any of the lists frees
// ("@@||cdn.example^" also frees "img.cdn.example"), and less the names that
// break the tool's domain rule.
HostSelection selectHosts(std::span<const SourceList> lists);

// How a list names itself in its header, the comment lines before its first
// rule ("Title: ...", "Homepage: ...", "Licence: ..." or "License: ...",
// after "!" in a filter list and after "#" in a hosts-format one): what a
// list made from it credits, as the lists' licences ask. Control characters
// become spaces and each value is cut to kMaxSourceValue bytes.
struct FilterListSource {
  std::string title;     // `fallbackTitle` when the header gives none
  std::string homepage;  // empty when the header gives none
  std::string licence;   // empty when the header gives none
};
inline constexpr std::size_t kMaxSourceValue = 256;
FilterListSource describeSource(std::string_view list, std::string_view fallbackTitle,
                                ListKind kind = ListKind::Filters);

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
