#include "core/tool/tool_search.hpp"

#include <algorithm>

#include <boost/json.hpp>
#include <utf8proc.h>

#include "base/record/define.hpp"
#include "core/state/state_delta.hpp"
#include "core/state/tool_exposure.hpp"
#include "core/tool/tool_input.hpp"

namespace ow::core {

OW_RL_DEFINE(ToolSearchInput,
  record<ToolSearchInput>("ToolSearchInput",
    field<&ToolSearchInput::query>("query"),
    field<&ToolSearchInput::max_results>("max_results")))

namespace {

// The scratch table order.
constexpr std::string_view kScratchTools[] = {"scratch_file_read",          "scratch_file_write",
                                              "scratch_file_edit_search_replace", "scratch_file_read_hashline",
                                              "scratch_file_edit_hashline", "scratch_patch_edit"};

constexpr std::string_view kNoMatch = "No matching tools found.";

std::u32string decode(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {   // malformed byte: a replacement character, one byte
      c = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(c));
    p += n;
    left -= n;
  }
  return out;
}

std::u32string lower(std::u32string s) {
  for (char32_t& c : s) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  return s;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::u32string> tokens(std::u32string_view s) {
  std::vector<std::u32string> out;
  std::u32string current;
  for (char32_t c : s) {
    if (is_white_space(c) || c == U'_' || c == U'-' || c == U'.') {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

double overlap(const std::vector<std::u32string>& a, const std::vector<std::u32string>& b) {
  if (a.empty() || b.empty()) return 0.0;
  std::set<std::u32string> in_b(b.begin(), b.end());
  std::size_t hits = 0;
  for (const auto& t : a)
    if (in_b.contains(t)) ++hits;
  return static_cast<double>(hits) / static_cast<double>(a.size());
}

// Two rows of length |n| + 1, swapped after each character of q.
std::size_t levenshtein(std::u32string_view q, std::u32string_view n) {
  std::vector<std::size_t> prev(n.size() + 1), cur(n.size() + 1);
  for (std::size_t j = 0; j <= n.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= q.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= n.size(); ++j) {
      const std::size_t substitution = prev[j - 1] + (q[i - 1] == n[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[n.size()];
}

bool contains(std::span<const std::string> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

const boost::json::value& input_schema() {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","properties":{"query":{"type":"string"},)"
      R"("max_results":{"type":"integer","minimum":1,"maximum":10,"default":5}},"required":["query"]})");
  return schema;
}

ToolOutput revealing(std::string text, std::vector<std::string> names) {
  ToolOutput out = ToolOutput::success(std::move(text));
  out.deltas.push_back(StateDelta{StateDelta::ToolReveal{std::move(names), ToolRevealSource{}}});
  return out;
}

}  // namespace

bool is_scratch_tool_name(std::string_view name) {
  return std::ranges::find(kScratchTools, name) != std::end(kScratchTools);
}

std::vector<std::string> automatic_scratch_tool_names(const ToolMap& registry, std::span<const std::string> tools_deny) {
  std::vector<std::string> out;
  for (std::string_view name : kScratchTools)
    if (registry.contains(name) && !contains(tools_deny, name)) out.emplace_back(name);
  return out;
}

std::string tool_search_summary(std::string_view description) {
  const std::u32string text = decode(description);
  std::u32string_view t = trim(text);
  const auto cut = t.find_first_of(U".\n");
  if (cut != std::u32string_view::npos) t = trim(t.substr(0, cut));
  return encode(t);
}

double tool_search_score(std::string_view lowered_query, const ToolDefinition& definition) {
  const std::u32string q = decode(lowered_query);
  const std::u32string n = lower(decode(definition.name));
  const double distance = static_cast<double>(levenshtein(q, n));
  const auto query_tokens = tokens(q);
  const double d = overlap(query_tokens, tokens(lower(decode(definition.description))));
  std::vector<std::u32string> property_tokens;
  if (const auto* schema = definition.input_schema.if_object()) {
    if (const auto* properties = schema->if_contains("properties"); properties && properties->is_object()) {
      for (const auto& member : properties->as_object()) {
        auto t = tokens(lower(decode(member.key())));
        property_tokens.insert(property_tokens.end(), t.begin(), t.end());
      }
    }
  }
  const double p = overlap(query_tokens, property_tokens);
  const double longest = static_cast<double>(std::max({q.size(), n.size(), std::size_t{1}}));
  return (1.0 - p) + ((1.0 - d) + distance / longest);
}

ToolSearchTool::ToolSearchTool(MainSessionSearchSource source) : main_(std::move(source)) {}
ToolSearchTool::ToolSearchTool(SubagentSearchSource source) : subagent_(std::move(source)) {}

ToolSearchTool::Scope ToolSearchTool::scope() const {
  Scope s;
  if (main_) {
    const std::string facet = main_->active_facet ? main_->active_facet() : std::string();
    auto facets = main_->facets ? main_->facets() : nullptr;
    if (auto lists = facets ? facets->get(facet) : std::nullopt) {
      s.names = lists->tools;
      for (auto& scratch : automatic_scratch_tool_names(main_->registry, lists->tools_deny))
        if (!contains(s.names, scratch)) s.names.push_back(std::move(scratch));
    }
    s.excluded = always_present_tools(main_->config ? main_->config() : ToolExposureConfig{});
    if (main_->revealed) s.revealed = main_->revealed();
    s.registry = main_->registry;
    if (main_->permissions) s.permissions = main_->permissions();
  } else {
    s.names = subagent_->names;
    s.excluded = subagent_->excluded;
    if (subagent_->revealed) s.revealed = subagent_->revealed();
    s.registry = subagent_->registry;
    if (subagent_->permissions) s.permissions = subagent_->permissions();
  }
  return s;
}

rt::Task<ToolDefinition> ToolSearchTool::definition() const {
  co_return ToolDefinition{"tool_search",
                           "Discover and reveal deferred tools by name or description. Only available in "
                           "NativeDeferred mode.",
                           input_schema(), std::nullopt, builtin_tool_examples("tool_search")};
}

rt::Task<ToolOutput> ToolSearchTool::execute(boost::json::value input, const ToolContext& context) const {
  const std::string prefix = context.tool_name_prefix;
  auto parsed = parse_tool_input<ToolSearchInput>(prefix, "tool_search", input);
  if (!parsed) co_return std::move(parsed.error());
  const std::size_t limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(parsed->max_results.value_or(5), 1, 10));

  Scope s = scope();
  std::vector<ToolDefinition> definitions;
  for (const std::string& name : s.names) {
    if (contains(s.excluded, name) || s.revealed.contains(name)) continue;
    auto it = s.registry.find(name);
    if (it == s.registry.end() || !it->second) continue;
    if (s.permissions && s.permissions->name_is_denied(name)) continue;
    definitions.push_back(co_await it->second->definition());
  }
  if (definitions.empty()) co_return ToolOutput::success(std::string(kNoMatch));

  auto line = [&](const ToolDefinition& d) {
    return "- " + tool_display_name(prefix, d.name) + ": " + tool_search_summary(d.description);
  };
  const std::u32string query32 = decode(parsed->query);
  const std::string query = encode(trim(query32));
  for (const auto& d : definitions)
    if (d.name == query) co_return revealing(line(d), {d.name});

  const std::string lowered = encode(lower(std::u32string(trim(query32))));
  std::vector<std::pair<double, const ToolDefinition*>> ranked;
  for (const auto& d : definitions) ranked.emplace_back(tool_search_score(lowered, d), &d);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->name < b.second->name;
  });
  if (ranked.size() > limit) ranked.resize(limit);
  std::string text;
  std::vector<std::string> names;
  for (const auto& [score, d] : ranked) {
    if (!text.empty()) text += '\n';
    text += line(*d);
    names.push_back(d->name);
  }
  co_return revealing(std::move(text), std::move(names));
}

}  // namespace ow::core
