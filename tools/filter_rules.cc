#include "tools/filter_rules.h"

#include <algorithm>
#include <unordered_set>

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

// "||name^" and nothing else, where the name holds none of the characters
// that make a pattern: a wildcard, a path, a separator, an anchor, options.
bool wholeHost(std::string_view rule, std::string_view& name) {
  if (!rule.starts_with("||") || !rule.ends_with('^')) return false;
  std::string_view inner = rule.substr(2, rule.size() - 3);
  if (inner.empty() || inner.find_first_of("*/^|$:?=&") != std::string_view::npos) return false;
  name = inner;
  return true;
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
  if (wholeHost(rule, name)) return {RuleKind::BlockHost, name};
  if (rule.starts_with("@@") && wholeHost(rule.substr(2), name)) return {RuleKind::AllowHost, name};
  return {RuleKind::Other, {}};
}

HostSelection selectHosts(const std::vector<std::string_view>& filterLists) {
  HostSelection selection;
  std::vector<std::string> blocked;
  std::unordered_set<std::string> allowed;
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
          allowed.insert(lowerCase(rule.name));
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
  for (std::string& name : blocked) {
    if (allowed.contains(name)) {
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
