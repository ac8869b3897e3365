#include "tools/filter_rules.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>

#include "formats/rfc3339.h"
#include "formats/text.h"

namespace tarvo {
namespace {

std::string_view trimRuleLine(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `f` with each line of `text`, its line feed cut.
template <typename F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    f(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// The characters that end the host a pattern begins with: a separator, a
// path, a wildcard, an anchor, a port, a query.
constexpr std::string_view kHostEnd = "^/*|:?=&$";

// The host a block or exception pattern names and whether it is the whole
// pattern: "||name^" (whole), "||name^..." or "||name/...", and
// "|http://name/..." or "|https://name/..." (a part of the host's
// addresses). A host cut short by a wildcard or by the pattern's end
// ("||ads.example.co*", "||ads.example.com") could be the start of another
// name, and names none.
bool patternHost(std::string_view pattern, std::string_view& name, bool& whole) {
  std::string_view rest;
  if (pattern.starts_with("||")) {
    rest = pattern.substr(2);
  } else if (pattern.starts_with("|https://")) {
    rest = pattern.substr(9);
  } else if (pattern.starts_with("|http://")) {
    rest = pattern.substr(8);
  } else {
    return false;
  }
  const std::size_t end = rest.find_first_of(kHostEnd);
  if (end == 0 || end == std::string_view::npos || (rest[end] != '^' && rest[end] != '/')) return false;
  name = rest.substr(0, end);
  whole = pattern.starts_with("||") && end + 1 == rest.size() && rest[end] == '^';
  return true;
}

void sortUnique(std::vector<std::string>& names) {
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// One option, lower-cased, its value ("domain=a.example|b.example") cut off,
// in the one spelling of its several ones.
std::string optionKey(std::string_view option) {
  std::string key = lowerCase(option.substr(0, option.find('=')));
  static constexpr struct {
    std::string_view alias, name;
  } kAliases[] = {
      {"3p", "third-party"},       {"1p", "~third-party"},     {"first-party", "~third-party"},
      {"xhr", "xmlhttprequest"},   {"frame", "subdocument"},   {"css", "stylesheet"},
      {"doc", "document"},         {"beacon", "ping"},         {"ehide", "elemhide"},
      {"ghide", "generichide"},    {"shide", "specifichide"},  {"~3p", "~third-party"},
      {"~xhr", "~xmlhttprequest"}, {"~frame", "~subdocument"}, {"~css", "~stylesheet"},
  };
  for (const auto& a : kAliases) {
    if (key == a.alias) return std::string(a.name);
  }
  return key;
}

// Calls `f` with each comma-separated option; false as soon as `f` is.
template <typename F>
bool allOptions(std::string_view options, F f) {
  while (true) {
    const std::size_t comma = std::min(options.find(','), options.size());
    if (!f(options.substr(0, comma))) return false;
    if (comma == options.size()) return true;
    options.remove_prefix(comma + 1);
  }
}

bool among(std::string_view key, std::span<const std::string_view> names) {
  return std::ranges::find(names, key) != names.end();
}
bool among(std::string_view key, std::initializer_list<std::string_view> names) {
  return among(key, std::span<const std::string_view>(names.begin(), names.size()));
}

// The options that leave a block rule for every request a hosts file can
// stop: third-party alone, in any case and either spelling.
bool thirdPartyOnly(std::string_view options) {
  return allOptions(options, [](std::string_view o) {
    const std::string lower = lowerCase(o);
    return lower == "third-party" || lower == "3p";
  });
}

// An exception that changes only how pages are filtered (element hiding,
// the generic rules) or what a rule of another kind does to a request it
// lets go (a removed parameter, a header, a redirect, a skipped link, a
// name seen through its CNAME) lets no request through that a rule naming a
// host blocks: such an exception ("@@||facebook.com^$generichide") frees
// nothing, or the filter lists' own trackers below the name would go free.
bool freesNothing(std::string_view options) {
  return allOptions(options, [](std::string_view o) {
    return among(optionKey(o), {"elemhide", "generichide", "specifichide", "genericblock", "removeparam", "cname",
                                "csp", "permissions", "header", "replace", "urlskip", "urltransform", "uritransform",
                                "redirect", "redirect-rule", "inline-script", "inline-font", "stealth"});
  });
}

// Whether the options limit a rule to some sites ("domain=news.example", or
// uBlock Origin's "from="), rather than to every site but some
// ("domain=~news.example").
bool someSitesOnly(std::string_view options) {
  return !allOptions(options, [](std::string_view o) {
    const std::string key = optionKey(o);
    if (key != "domain" && key != "from") return true;
    std::string_view sites = o.substr(std::min(o.find('=') + 1, o.size()));
    while (true) {
      if (!sites.starts_with('~')) return false;
      const std::size_t bar = sites.find('|');
      if (bar == std::string_view::npos) return true;
      sites.remove_prefix(bar + 1);
    }
  });
}

// The request types of the filter syntax.
constexpr std::string_view kTypes[] = {
    "script", "image",    "stylesheet", "object",  "xmlhttprequest", "subdocument", "ping",  "websocket",
    "webrtc", "document", "popup",      "popunder", "media",         "font",        "other", "all"};

// A server section's rule blocks a host's scripts and the requests they
// make, and nothing else, with or without third-party: all that a tracker's
// tag does, while what the section leaves open elsewhere (images, media,
// documents, frames) is what links, podcasts and fonts on such hosts need.
bool tagTypesOnly(std::string_view options) {
  bool script = false;
  bool request = false;
  return allOptions(options, [&](std::string_view o) {
           const std::string key = optionKey(o);
           script = script || key == "script";
           request = request || key == "xmlhttprequest";
           return among(key, {"script", "xmlhttprequest", "third-party"});
         }) &&
         script && request;
}

// The options that say which requests a block rule blocks and how (types,
// parties, sites, importance, a stand-in resource), and nothing else: no
// modifier that changes a request it lets go (a removed parameter, a
// header, a skipped link).
bool onlyBlocks(std::string_view options) {
  return allOptions(options, [](std::string_view o) {
    const std::string key = optionKey(o);
    const std::string_view type = std::string_view(key).substr(key.starts_with('~') ? 1 : 0);
    return among(type, kTypes) ||
           among(key, {"third-party", "~third-party", "important", "match-case", "domain", "from", "redirect"});
  });
}

// Whether a block rule for (part of) a host blocks what pages load from
// it, for any site or some: no type, or a type besides those that a host's
// ordinary use may need (a page, a popup, a frame, a link's ping, a
// websocket, an image alone); not first-party requests only, not every type
// but some, and no option that does anything but block.
bool blocksWhatPagesLoad(std::string_view options) {
  if (options.empty()) return true;
  bool typed = false;
  bool loaded = false;
  return allOptions(options, [&](std::string_view o) {
           const std::string key = optionKey(o);
           if (among(key, kTypes)) {
             typed = true;
             loaded = loaded || !among(key, {"document", "popup", "popunder", "subdocument", "ping", "websocket",
                                             "webrtc", "image"});
             return true;
           }
           return among(key, {"third-party", "important", "match-case", "domain", "from", "redirect"});
         }) &&
         (!typed || loaded);
}

// The rule's host and its options in one spelling and order, less
// "badfilter": how a "badfilter" rule names the rule it voids.
std::string ruleKey(std::string_view name, std::string_view options) {
  std::vector<std::string> keys;
  if (!options.empty()) {
    allOptions(options, [&](std::string_view o) {
      std::string key = optionKey(o);
      if (key != "badfilter") keys.push_back(key + lowerCase(o.substr(std::min(o.find('='), o.size()))));
      return true;
    });
  }
  sortUnique(keys);
  std::string text = lowerCase(name);
  for (const std::string& k : keys) text.append(1, '$').append(k);
  return text;
}

// Whether an exception for `allowed` (sorted) covers `name`: one for the
// name itself or for a name it lies below, label by label.
bool excepted(std::string_view name, const std::vector<std::string>& allowed) {
  while (true) {
    if (std::ranges::binary_search(allowed, name, std::less<>())) return true;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
}

// Whether `name` lies below a name of `kept` (sorted), itself aside.
bool belowKept(std::string_view name, const std::vector<std::string>& kept) {
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.')) {
    name.remove_prefix(dot + 1);
    if (std::ranges::binary_search(kept, name, std::less<>())) return true;
  }
  return false;
}

// A name the domain rule takes that names the machine itself or its local
// network (localhost.localdomain, printer.local), which hosts files carry.
bool localName(std::string_view name) {
  const std::string_view last = name.substr(name.rfind('.') + 1);
  return last == "localhost" || last == "localdomain" || last == "local";
}

// At a section marker of the combined filter lists, "! *** <file> ***",
// sets `server` to whether the section it opens is one of ad servers or
// tracking servers; leaves it as it is at any other comment.
void readSectionMarker(std::string_view comment, bool& server) {
  if (!comment.starts_with("! *** ") || !comment.ends_with(" ***")) return;
  const std::string_view file = comment.substr(6, comment.size() - 10);
  const std::string_view base = file.substr(file.rfind('/') + 1);
  server = base.find("adservers") != std::string_view::npos || base.find("trackingservers") != std::string_view::npos;
}

// A hosts-format line: the names it sends nowhere, none for a line of
// another address or a comment.
template <typename F>
void hostsLineNames(std::string_view line, F f, std::size_t& other) {
  std::string_view rest = line.substr(0, line.find('#'));
  const std::string_view first = nextField(rest);
  if (first.empty()) return;
  std::string_view name = nextField(rest);
  if (name.empty()) {
    f(first);
    return;
  }
  if (first != "0.0.0.0" && first != "127.0.0.1" && first != "::" && first != "::1") {
    ++other;
    return;
  }
  for (; !name.empty(); name = nextField(rest)) f(name);
}

constexpr std::string_view kSourcePrefix = "# Source: ";

// A header value as a list comment may carry it: one line without control
// characters, trimmed, at most kMaxSourceValue bytes and cut only between
// UTF-8 characters.
std::string sourceValue(std::string_view raw) {
  std::string value(trim(raw));
  for (char& c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (value.size() > kMaxSourceValue) {
    std::size_t cut = kMaxSourceValue;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    value.resize(cut);
  }
  return std::string(trim(value));
}

// The time in RFC 3339 form with the offset written "+00:00", as the built-in
// list has always carried it; empty for a time outside the years 0 to 9999.
std::string generatedStamp(std::time_t generated) {
  std::string stamp = formatRfc3339Utc(Instant{generated, 0}).value_or("");
  if (stamp.ends_with('Z')) stamp.replace(stamp.size() - 1, 1, "+00:00");
  return stamp;
}

}  // namespace

Rule classifyRule(std::string_view line) {
  const std::string_view rule = trimRuleLine(line);
  if (rule.empty() || rule.front() == '!' || (rule.front() == '[' && rule.back() == ']'))
    return {RuleKind::Comment, {}, {}};
  const bool exception = rule.starts_with("@@");
  const std::string_view body = exception ? rule.substr(2) : rule;
  const std::size_t dollar = body.find('$');
  const std::string_view pattern = body.substr(0, dollar);
  const std::string_view options = dollar == std::string_view::npos ? std::string_view() : body.substr(dollar + 1);
  std::string_view name;
  bool whole = false;
  const bool emptyOption = dollar != std::string_view::npos &&
                           !allOptions(options, [](std::string_view o) { return !o.empty(); });
  if (emptyOption || !patternHost(pattern, name, whole)) return {RuleKind::Other, {}, {}};
  if (exception) {
    if (whole && (options.empty() || !freesNothing(options))) return {RuleKind::AllowHost, name, options};
    return {RuleKind::Other, {}, {}};
  }
  const bool cancel = !options.empty() && !allOptions(options, [](std::string_view o) {
    return optionKey(o) != "badfilter";
  });
  if (cancel) return whole ? Rule{RuleKind::Cancel, name, options} : Rule{RuleKind::Other, {}, {}};
  if (!whole) return {RuleKind::BlockOnHost, name, options};
  if (options.empty() || thirdPartyOnly(options)) return {RuleKind::BlockHost, name, options};
  return {RuleKind::BlockHostFor, name, options};
}

HostSelection selectHosts(std::span<const SourceList> lists) {
  HostSelection selection;
  struct Taken {
    std::string name;
    std::string key;
    bool server;
  };
  std::vector<Taken> taken;
  std::vector<std::string> allowed;
  std::vector<std::string> cancels;
  std::vector<std::string> named;    // names of rules that block what pages load from them
  std::vector<std::string> partial;  // names of whole-host rules not taken
  std::vector<std::string> listed;   // names of hosts-format lists
  for (const SourceList& list : lists) {
    if (list.kind == ListKind::Hosts) {
      eachLine(list.text, [&](std::string_view line) {
        hostsLineNames(line, [&](std::string_view name) { listed.push_back(lowerCase(name)); }, selection.otherRules);
      });
      continue;
    }
    const bool complement = list.kind == ListKind::Complement;
    bool server = false;
    eachLine(list.text, [&](std::string_view line) {
      const Rule rule = classifyRule(line);
      switch (rule.kind) {
        case RuleKind::BlockHost:
          if (!complement || rule.options.empty()) {
            ++selection.blockRules;
            taken.push_back({lowerCase(rule.name), ruleKey(rule.name, rule.options), false});
            return;
          }
          partial.push_back(lowerCase(rule.name));
          named.push_back(lowerCase(rule.name));
          return;
        case RuleKind::BlockHostFor:
          if (!complement && server && tagTypesOnly(rule.options)) {
            ++selection.serverRules;
            taken.push_back({lowerCase(rule.name), ruleKey(rule.name, rule.options), true});
            return;
          }
          if (onlyBlocks(rule.options)) partial.push_back(lowerCase(rule.name));
          [[fallthrough]];
        case RuleKind::BlockOnHost:
          if (blocksWhatPagesLoad(rule.options)) named.push_back(lowerCase(rule.name));
          ++selection.otherRules;
          return;
        case RuleKind::AllowHost:
          if (!complement || !someSitesOnly(rule.options)) allowed.push_back(lowerCase(rule.name));
          return;
        case RuleKind::Cancel:
          cancels.push_back(ruleKey(rule.name, rule.options));
          partial.push_back(lowerCase(rule.name));
          return;
        case RuleKind::Comment:
          if (!complement) readSectionMarker(trimRuleLine(line), server);
          return;
        case RuleKind::Other:
          ++selection.otherRules;
          return;
      }
    });
  }
  sortUnique(allowed);
  sortUnique(cancels);
  auto usable = [&](const std::string& name) {
    if (excepted(name, allowed)) {
      ++selection.allowedNames;
    } else if (!validDomain(name) || localName(name)) {
      ++selection.invalidNames;
    } else {
      return true;
    }
    return false;
  };

  std::vector<std::string> kept;
  for (Taken& t : taken) {
    if (std::ranges::binary_search(cancels, t.key)) {
      ++selection.cancelledRules;
      (t.server ? selection.serverRules : selection.blockRules)--;
    } else {
      kept.push_back(std::move(t.name));
    }
  }
  sortUnique(kept);
  std::erase_if(kept, [&](const std::string& name) { return !usable(name); });

  sortUnique(named);
  sortUnique(partial);
  sortUnique(listed);
  std::vector<std::string> below;
  for (std::string& name : named) {
    if (belowKept(name, kept) && !std::ranges::binary_search(kept, name) && usable(name)) {
      ++selection.namesBelow;
      below.push_back(std::move(name));
    }
  }
  std::vector<std::string> fromHostsLists;
  for (std::string& name : listed) {
    if (std::ranges::binary_search(kept, name) || std::ranges::binary_search(below, name)) continue;
    if (std::ranges::binary_search(partial, name)) {
      ++selection.partialNames;
    } else if (usable(name)) {
      ++selection.listedNames;
      fromHostsLists.push_back(std::move(name));
    }
  }
  selection.domains = std::move(kept);
  for (auto* more : {&below, &fromHostsLists})
    selection.domains.insert(selection.domains.end(), std::make_move_iterator(more->begin()),
                             std::make_move_iterator(more->end()));
  std::ranges::sort(selection.domains);
  return selection;
}

FilterListSource describeSource(std::string_view list, std::string_view fallbackTitle, ListKind kind) {
  FilterListSource source;
  const struct {
    std::string_view key;
    std::string* value;
  } fields[] = {
      {"Title:", &source.title},
      {"Homepage:", &source.homepage},
      {"Licence:", &source.licence},
      {"License:", &source.licence},
  };
  const char mark = kind == ListKind::Hosts ? '#' : '!';
  while (!list.empty()) {
    const std::size_t end = std::min(list.find('\n'), list.size());
    const std::string_view line = trimRuleLine(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
    // The header ends at the first rule, or the first name of a hosts list.
    if (mark == '#' ? !line.empty() && line.front() != mark
                                : classifyRule(line).kind != RuleKind::Comment)
      break;
    if (!line.starts_with(mark)) continue;
    const std::string_view comment = trimRuleLine(line.substr(1));
    for (const auto& field : fields) {
      if (field.value->empty() && comment.starts_with(field.key))
        *field.value = sourceValue(comment.substr(field.key.size()));
    }
  }
  if (source.title.empty()) source.title = sourceValue(fallbackTitle);
  return source;
}

std::string formatList(const std::vector<std::string>& domains, std::time_t generated,
                       const std::vector<FilterListSource>& sources) {
  std::string text = "# Tarvo Velmar DNS\n";
  text.append(kGeneratedPrefix).append(generatedStamp(generated)).append("\n");
  text.append(kCountPrefix).append(std::to_string(domains.size())).append("\n");
  for (const FilterListSource& source : sources) {
    text.append(kSourcePrefix).append(source.title);
    if (!source.homepage.empty()) text.append(" (").append(source.homepage).append(")");
    if (!source.licence.empty()) text.append(", licence: ").append(source.licence);
    text.append("\n");
  }
  for (const std::string& name : domains) text.append(kEntryPrefix).append(name).append("\n");
  return text;
}

Result<std::string> buildList(const std::vector<std::string>& domains, std::time_t generated,
                              const std::vector<FilterListSource>& sources) {
  // A list's stamp is read back with parseRfc3339: it must give the time it
  // was written from.
  const Result<Instant> stamp = parseRfc3339(generatedStamp(generated));
  if (!stamp || *stamp != Instant{generated, 0}) return fail("the generation time has no RFC 3339 form");
  std::string text = formatList(domains, generated, sources);
  Result<DomainList> read = parseList(text);
  if (!read) return fail(std::move(read.error()));
  // Sorted by byte value and each once, as the reader returns them: any
  // other order or a repeat would make the count line a lie.
  if (!std::ranges::equal(*read, domains)) return fail("the reader reads back other domains than were written");
  return text;
}

}  // namespace tarvo
