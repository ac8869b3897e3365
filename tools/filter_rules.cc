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

std::string formatList(const std::vector<std::string>& domains, std::time_t generated) {
  std::string text = "# Tarvo Velmar DNS\n# Generated UTC: ";
  text += formatRfc3339Utc(Instant{generated, 0}).value_or("");
  text += "\n";
  text.append(kCountPrefix).append(std::to_string(domains.size())).append("\n");
  for (const std::string& name : domains) text.append(kEntryPrefix).append(name).append("\n");
  return text;
}

Result<std::string> buildList(const std::vector<std::string>& domains, std::time_t generated) {
  std::string text = formatList(domains, generated);
  Result<DomainList> read = parseList(text);
  if (!read) return fail(std::move(read.error()));
  // Sorted by byte value and each once, as the reader returns them: any
  // other order or a repeat would make the count line a lie.
  if (!std::ranges::equal(*read, domains)) return fail("the reader reads back other domains than were written");
  return text;
}

}  // namespace tarvo
