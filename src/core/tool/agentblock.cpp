#include "core/tool/agentblock.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>

namespace ow::core {
namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Components split_components(std::string_view path) {
  Components c;
  c.absolute = path.starts_with('/');
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// Trims Unicode white space at both ends, but keeps a trailing white-space character that a
// backslash escapes: gitignore's "name\ " means a name ending in a space, and cutting the
// space would leave a dangling backslash that silently matches nothing.
std::string_view trim_rule_line(std::string_view line) {
  auto decode_at = [&](std::size_t i, UChar32& c) {
    std::int32_t off = static_cast<std::int32_t>(i);
    U8_NEXT(line.data(), off, static_cast<std::int32_t>(line.size()), c);
    return static_cast<std::size_t>(off);
  };
  std::size_t begin = 0;
  while (begin < line.size()) {
    UChar32 c;
    std::size_t next = decode_at(begin, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  // Find the end of the last character that is not white space, or is escaped.
  std::size_t end = begin;
  std::size_t i = begin;
  bool escaped = false;
  while (i < line.size()) {
    UChar32 c;
    std::size_t next = decode_at(i, c);
    if (escaped || c < 0 || !u_isUWhiteSpace(c)) end = next;
    escaped = !escaped && c == '\\';
    i = next;
  }
  return line.substr(begin, end - begin);
}

}  // namespace

bool is_agentblock_name(std::string_view name) {
  constexpr std::string_view kName = ".agentblock";
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

AgentBlockMatcher AgentBlockMatcher::compile(const std::vector<AgentBlockRuleFile>& rule_files) {
  AgentBlockMatcher m;
  for (const AgentBlockRuleFile& file : rule_files) {
    GitignoreBuilder builder;
    std::size_t accepted = 0;
    for (const std::string& raw : file.lines) {
      std::string_view line = trim_rule_line(raw);
      if (line.empty() || line.starts_with('#')) continue;
      if (builder.add_line(line)) ++accepted;
    }
    if (accepted == 0) continue;
    m.rule_sets_.push_back(RuleSet{file.dir, builder.build()});
  }
  return m;
}

bool AgentBlockMatcher::is_blocked(std::string_view path) const {
  Components p = split_components(path);
  if (!p.parts.empty() && is_agentblock_name(p.parts.back())) return true;

  for (const RuleSet& set : rule_sets_) {
    std::size_t skip = 0;
    if (!set.dir.empty()) {
      Components d = split_components(set.dir);
      if (d.absolute != p.absolute || d.parts.size() > p.parts.size()) continue;
      bool inside = true;
      for (std::size_t i = 0; i < d.parts.size() && inside; ++i) inside = d.parts[i] == p.parts[i];
      if (!inside) continue;
      if (d.parts.size() == p.parts.size()) {
        if (set.matcher.matched(path, true) == IgnoreMatch::Ignore) return true;
        continue;
      }
      skip = d.parts.size();
    }
    if (p.parts.size() == skip) continue;  // nothing left to ask about
    std::string rel = join(p.parts, skip, p.parts.size());
    IgnoreMatch as_file = set.matcher.matched(rel, false);
    IgnoreMatch as_dir = set.matcher.matched(rel, true);
    bool whitelisted = as_file == IgnoreMatch::Whitelist || as_dir == IgnoreMatch::Whitelist;
    if (!whitelisted && (as_file == IgnoreMatch::Ignore || as_dir == IgnoreMatch::Ignore)) return true;
    for (std::size_t end = p.parts.size() - 1; end > skip; --end) {
      if (set.matcher.matched(join(p.parts, skip, end), true) == IgnoreMatch::Ignore) return true;
    }
  }
  return false;
}

}  // namespace ow::core
