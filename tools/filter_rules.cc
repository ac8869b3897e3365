#include "tools/filter_rules.h"

#include <algorithm>
#include <functional>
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

// "||name^", then nothing or "$" and options, where the name holds none of
// the characters that make a pattern: a wildcard, a path, a separator, an
// anchor, a port.
bool hostRule(std::string_view rule, std::string_view& name, std::string_view& options) {
  const std::size_t dollar = rule.find('$');
  const std::string_view pattern = rule.substr(0, dollar);
  options = dollar == std::string_view::npos ? std::string_view() : rule.substr(dollar + 1);
  if (dollar != std::string_view::npos && options.empty()) return false;
  if (!pattern.starts_with("||") || !pattern.ends_with('^')) return false;
  const std::string_view inner = pattern.substr(2, pattern.size() - 3);
  if (inner.empty() || inner.find_first_of("*/^|:?=&") != std::string_view::npos) return false;
  name = inner;
  return true;
}

// The options that leave a block rule for every request a hosts file can
// stop: third-party alone ("3p" is its short form).
constexpr std::string_view kThirdPartyOptions[] = {"third-party", "3p"};

// Whether each of the comma-separated options is one of `names`, ASCII case
// aside ("$Third-Party" is "$third-party"); an empty option is none of them.
bool onlyOptions(std::string_view options, std::span<const std::string_view> names) {
  const std::string lower = lowerCase(options);
  std::string_view rest = lower;
  while (true) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    if (std::ranges::find(names, rest.substr(0, comma)) == names.end()) return false;
    if (comma == rest.size()) return true;
    rest.remove_prefix(comma + 1);
  }
}

// The options of an exception that changes only how the host's own pages are
// filtered (element hiding, the generic rules) and lets no request through
// that a rule naming a host blocks: such an exception
// ("@@||facebook.com^$generichide") frees nothing, or the filter lists' own
// trackers below the name would go free.
constexpr std::string_view kPageOnlyOptions[] = {
    "elemhide", "ehide", "generichide", "ghide", "specifichide", "shide", "genericblock"};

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
    return {RuleKind::Comment, {}};
  std::string_view name;
  std::string_view options;
  if (rule.starts_with("@@")) {
    if (hostRule(rule.substr(2), name, options) && (options.empty() || !onlyOptions(options, kPageOnlyOptions)))
      return {RuleKind::AllowHost, name};
  } else if (hostRule(rule, name, options) && (options.empty() || onlyOptions(options, kThirdPartyOptions))) {
    return {RuleKind::BlockHost, name};
  }
  return {RuleKind::Other, {}};
}

HostSelection selectHosts(const std::vector<std::string_view>& filterLists) {
  HostSelection selection;
  std::vector<std::string> blocked;
  std::vector<std::string> allowed;
  for (std::string_view list : filterLists) {
    while (!list.empty()) {
      const std::size_t end = std::min(list.find('\n'), list.size());
      const Rule rule = classifyRule(list.substr(0, end));
      list.remove_prefix(std::min(end + 1, list.size()));
      switch (rule.kind) {
        case RuleKind::BlockHost:
          ++selection.blockRules;
          blocked.push_back(lowerCase(rule.name));
          break;
        case RuleKind::AllowHost:
          allowed.push_back(lowerCase(rule.name));
          break;
        case RuleKind::Comment:
          break;
        case RuleKind::Other:
          ++selection.otherRules;
          break;
      }
    }
  }
  std::sort(blocked.begin(), blocked.end());
  blocked.erase(std::unique(blocked.begin(), blocked.end()), blocked.end());
  std::sort(allowed.begin(), allowed.end());
  for (std::string& name : blocked) {
    if (excepted(name, allowed)) {
      ++selection.allowedNames;
    } else if (!validDomain(name)) {
      ++selection.invalidNames;
    } else {
      selection.domains.push_back(std::move(name));
    }
  }
  return selection;
}

FilterListSource describeSource(std::string_view filterList, std::string_view fallbackTitle) {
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
  while (!filterList.empty()) {
    const std::size_t end = std::min(filterList.find('\n'), filterList.size());
    const std::string_view line = trimRuleLine(filterList.substr(0, end));
    filterList.remove_prefix(std::min(end + 1, filterList.size()));
    if (classifyRule(line).kind != RuleKind::Comment) break;  // the header ends at the first rule
    if (!line.starts_with('!')) continue;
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
