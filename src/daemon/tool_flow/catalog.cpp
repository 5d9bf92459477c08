#include "daemon/tool_flow/catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/hex.hpp"

namespace ow::daemon::tool_flow {

namespace {

constexpr std::string_view kNeverCallable[] = {
    "tool_flow",     "shell_exec",    "shell_monitor",   "shell_service", "subagent",      "ask_user_question",
    "switch_facet",  "handoff_plan",  "write_plan",      "edit_plan",     "compact_context", "pushd",
    "popd",          "todo_create",   "todo_update",     "todo_complete", "todo_delete",   "todo_list",
    "flag_important", "propose_goal", "read_goal",       "complete_goal", "block_goal",    "resume_goal",
    "message_subagent", "exit_tool",  "progress_update", "conversation_update", "tool_search",
};

constexpr std::string_view kPythonKeywords[] = {
    "and",   "as",   "assert", "async",  "await", "break", "class",  "continue", "def",   "del",    "elif",
    "else",  "except", "False", "finally", "for", "from",  "if",     "import",   "in",    "is",     "lambda",
    "None",  "not",  "or",     "pass",   "raise", "return", "True",  "try",      "while", "with",   "yield",
};

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_never_callable(std::string_view name) { return std::ranges::find(kNeverCallable, name) != std::end(kNeverCallable); }

std::string sanitize_alias(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += is_ascii_alnum(c) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One `_` per character: skip the continuation bytes of a multi-byte sequence.
    out += '_';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  const bool keyword = std::ranges::find(kPythonKeywords, out) != std::end(kPythonKeywords);
  if (out.empty() || (out[0] >= '0' && out[0] <= '9') || keyword) out = "tool_" + out;
  return out;
}

std::string unique_alias(const std::string& alias, std::string_view canonical,
                         const std::unordered_map<std::string, std::string>& bindings) {
  if (!bindings.contains(alias)) return alias;
  const base::Blake3Digest digest = base::blake3(canonical);
  std::string candidate = alias + "_" + base::hex_encode(std::span<const std::uint8_t>(digest)).substr(0, 8);
  for (std::uint64_t k = 2; bindings.contains(candidate); ++k) candidate = alias + "_" + std::to_string(k);
  return candidate;
}

std::optional<std::string> resolve_declared_name(const core::ToolMap& registry, std::string_view prefix,
                                                 std::string_view requested) {
  if (registry.contains(requested)) return std::string(requested);
  if (!prefix.empty() && requested.starts_with(prefix)) {
    const std::string_view rest = requested.substr(prefix.size());
    if (registry.contains(rest)) return std::string(rest);
  }
  return std::nullopt;
}

rt::Task<std::expected<CallableCatalog, std::string>> CallableCatalog::build(std::vector<std::string> requested,
                                                                             core::ToolMap registry, std::string prefix,
                                                                             std::vector<core::CharGlobMatcher> deny) {
  if (requested.empty()) co_return std::unexpected(std::string("tools must contain at least one callable tool"));
  CallableCatalog catalog;
  for (const std::string& name : requested) {
    const auto not_callable = [](std::string_view n) { return fmt::format("tool '{}' is not callable from tool_flow", n); };
    const auto not_present = [](std::string_view n) {
      return fmt::format("tool '{}' is not present in the active registry", n);
    };
    if (is_never_callable(name)) co_return std::unexpected(not_callable(name));
    const std::optional<std::string> resolved = resolve_declared_name(registry, prefix, name);
    if (!resolved) co_return std::unexpected(not_present(name));
    const std::string& r = *resolved;
    if (is_never_callable(r)) co_return std::unexpected(not_callable(r));
    const auto found = registry.find(r);
    if (found == registry.end() || !found->second) co_return std::unexpected(not_present(r));
    const std::shared_ptr<core::Tool> tool = found->second;
    if (!r.starts_with("mcp__") && !tool->callable_from_tool_flow())
      co_return std::unexpected(fmt::format("tool '{}' is not eligible for tool_flow", r));
    for (const core::CharGlobMatcher& pattern : deny)
      if (pattern.is_match(r))
        co_return std::unexpected(fmt::format("tool '{}' is denied by daemon.tool_flow.mcp_tools_deny", r));
    core::ToolDefinition definition = co_await tool->definition();
    std::string alias = unique_alias(sanitize_alias(r), r, catalog.bindings_);
    catalog.bindings_.emplace(alias, r);
    if (name != r) {
      std::string extra = sanitize_alias(name);
      if (auto bound = catalog.bindings_.find(extra); bound != catalog.bindings_.end()) {
        if (bound->second != r)
          co_return std::unexpected(fmt::format("tool name '{}' is ambiguous: it binds both '{}' and '{}'", extra,
                                                bound->second, r));
      } else {
        catalog.bindings_.emplace(std::move(extra), r);
      }
    }
    catalog.entries_.insert_or_assign(r, CatalogEntry{r, std::move(alias), std::move(definition), tool});
  }
  co_return catalog;
}

std::string CallableCatalog::review_text() const {
  std::string out;
  for (const auto& [name, entry] : entries_) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", entry.alias, name);
  }
  return out;
}

std::vector<std::string> CallableCatalog::binding_names() const {
  std::vector<std::string> names;
  names.reserve(bindings_.size());
  for (const auto& [alias, name] : bindings_) names.push_back(alias);
  std::ranges::sort(names);
  return names;
}

const CatalogEntry* CallableCatalog::get_by_binding(std::string_view alias) const {
  const auto bound = bindings_.find(std::string(alias));
  if (bound == bindings_.end()) return nullptr;
  const auto entry = entries_.find(bound->second);
  return entry == entries_.end() ? nullptr : &entry->second;
}

std::vector<std::string> CallableCatalog::canonical_names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

}  // namespace ow::daemon::tool_flow
