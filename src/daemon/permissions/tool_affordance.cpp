#include "daemon/permissions/tool_affordance.hpp"

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/permissions/native_affordances.hpp"

namespace ow::daemon::permissions {
namespace {

constexpr ArgAffordance kPlain{true, false, RuleRole::inert};
constexpr ArgAffordance kRequiredPath{false, false, RuleRole::required};
constexpr ArgAffordance kOptionalPath{false, false, RuleRole::optional};
constexpr ArgAffordance kOptionalText{true, false, RuleRole::optional};
constexpr ArgAffordance kDerivedShell{true, true, RuleRole::optional};
constexpr ArgAffordance kRequiredText{true, false, RuleRole::required};

struct Entry {
  const char* tool;
  std::vector<std::pair<const char*, ArgAffordance>> keys;
};

std::vector<std::pair<const char*, ArgAffordance>> plain(std::initializer_list<const char*> names) {
  std::vector<std::pair<const char*, ArgAffordance>> out;
  for (const char* n : names) out.emplace_back(n, kPlain);
  return out;
}

std::vector<std::pair<const char*, ArgAffordance>> with(std::vector<std::pair<const char*, ArgAffordance>> special,
                                                        std::initializer_list<const char*> plain_names) {
  for (const char* n : plain_names) special.emplace_back(n, kPlain);
  return special;
}

std::vector<std::pair<const char*, ArgAffordance>> shell_keys() {
  return {{"command", kOptionalText},
          {"executable", kDerivedShell},
          {"subcommand", kDerivedShell},
          {"command_tokens", kDerivedShell},
          {"flags_present", kDerivedShell}};
}

std::vector<Entry> entries() {
  auto shell_monitor = shell_keys();
  auto shell_service = shell_keys();
  shell_service.emplace_back("cwd", kRequiredPath);
  return {
      {"ask_user_question", plain({"questions"})},
      {"conversation_update", plain({"text"})},
      {"decision_agent", plain({"input", "questions", "timeout_seconds"})},
      {"edit_plan", plain({"new_string", "old_string"})},
      {"file_edit", {}},
      {"popd", {}},
      {"handoff_plan", plain({"facet", "confirm_plan_path"})},
      {"compact_context", plain({"directive", "facet"})},
      {"propose_goal", plain({"summary"})},
      {"read_goal", {}},
      {"complete_goal", plain({"terminal_reason"})},
      {"block_goal", plain({"terminal_reason"})},
      {"resume_goal", {}},
      {"job_block", plain({"job_id", "timeout_seconds", "wait_seconds"})},
      {"job_cancel", plain({"job_id"})},
      {"job_result", plain({"job_id"})},
      {"job_status", plain({"job_id"})},
      {"list_jobs", plain({"limit", "offset", "show_dead", "show_type"})},
      {"message_subagent", plain({"job_id", "message"})},
      {"mcp_list_resources", plain({"server_name"})},
      {"mcp_read_resource", plain({"server_name", "uri"})},
      {"patch_edit", plain({"patch"})},
      {"scratch_patch_edit", plain({"patch"})},
      {"skill", plain({"name"})},
      {"subagent", plain({"model_override", "name", "prompt", "resume_from", "subagent_type", "cwd", "count"})},
      {"switch_facet", plain({"facet"})},
      {"todo_complete", plain({"id"})},
      {"todo_delete", plain({"id"})},
      {"todo_create", plain({"dependencies", "description", "title"})},
      {"todo_list", plain({"status_filter"})},
      {"todo_update", plain({"description", "id", "status", "title"})},
      {"tool_flow", plain({"background", "code", "name", "timeout_seconds", "tools"})},
      {"tool_search", plain({"max_results", "query"})},
      {"web_search", plain({"max_results", "query"})},
      {"write_plan", plain({"content"})},
      {"file_read", with({{"path", kRequiredPath}}, {"offset", "limit", "max_bytes", "mode"})},
      {"scratch_file_read", with({{"path", kRequiredPath}}, {"offset", "limit", "max_bytes", "mode"})},
      {"file_read_hashline", with({{"path", kRequiredPath}}, {"offset", "limit", "max_bytes", "start", "end", "mode"})},
      {"scratch_file_read_hashline",
       with({{"path", kRequiredPath}}, {"offset", "limit", "max_bytes", "start", "end", "mode"})},
      {"file_write", with({{"path", kRequiredPath}}, {"content"})},
      {"scratch_file_write", with({{"path", kRequiredPath}}, {"content"})},
      {"file_edit_search_replace",
       with({{"path", kRequiredPath}}, {"old_string", "new_string", "replace_all", "occurrence"})},
      {"scratch_file_edit_search_replace",
       with({{"path", kRequiredPath}}, {"old_string", "new_string", "replace_all", "occurrence"})},
      {"file_edit_hashline", with({{"path", kRequiredPath}}, {"edits"})},
      {"scratch_file_edit_hashline", with({{"path", kRequiredPath}}, {"edits"})},
      {"file_delete", {{"path", kRequiredPath}}},
      {"flag_important", with({{"path", kRequiredPath}}, {"mode", "remove"})},
      {"pushd", {{"path", kRequiredPath}}},
      {"glob", with({{"pattern", kOptionalText}, {"path", kOptionalPath}},
                    {"max_results", "respect_ignore_files", "include_hidden", "symlink_mode"})},
      {"grep", with({{"path", kOptionalPath}, {"include", kOptionalText}},
                    {"pattern", "context_lines", "max_results", "respect_ignore_files", "include_hidden"})},
      {"lsp", with({{"file", kRequiredPath}, {"action", kRequiredText}},
                   {"line", "symbol", "query", "new_name", "apply", "timeout_seconds", "payload"})},
      {"shell_exec", with(shell_keys(), {"timeout_seconds", "background", "name"})},
      {"shell_monitor", with(std::move(shell_monitor), {"retry_seconds", "max_wait_seconds", "attempt_timeout_seconds",
                                                        "background", "name"})},
      {"shell_service", with(std::move(shell_service),
                             {"action", "env", "health_check", "copy_url", "notification_match", "name"})},
      {"web_fetch", with({{"url", kRequiredText}}, {"extract", "length", "no_cache", "offset"})},
  };
}

bool is_tool_pattern(std::string_view tool) { return tool.find_first_of("*?[{") != std::string_view::npos; }

}  // namespace

std::vector<std::string> ToolAffordanceMetadata::required_keys() const {
  std::vector<std::string> out;
  for (const auto& [key, affordance] : keys)
    if (affordance.rule_role == RuleRole::required) out.push_back(key);
  return out;
}

ToolAffordanceRegistry native_tool_affordance_registry() {
  ToolAffordanceRegistry registry;
  for (auto& entry : entries()) {
    ToolAffordanceMetadata metadata;
    for (const auto& [key, affordance] : entry.keys) metadata.keys.emplace(key, affordance);
    registry.emplace(entry.tool, std::move(metadata));
  }
  return registry;
}

const ToolAffordanceRegistry& shared_native_tool_affordance_registry() {
  static const ToolAffordanceRegistry registry = native_tool_affordance_registry();
  return registry;
}

std::string AffordanceValidationError::display() const {
  const std::string t = core::debug_quote(tool);
  switch (kind) {
    case Kind::MissingToolMetadata:
      return "native tool " + t + " has no affordance metadata";
    case Kind::MissingKeywordMetadata:
      return "native tool " + t + " schema keyword " + core::debug_quote(key) + " has no affordance metadata";
    case Kind::NonSchemaKeyword:
      return "native tool " + t + " metadata names non-schema keyword " + core::debug_quote(key);
    case Kind::UnsupportedInputSchema:
      return "native tool " + t + " has unsupported input schema: " + reason;
    case Kind::ArgScopedRuleNotAllowed:
      return "arg-scoped permission rule is not allowed for tool " + t;
    case Kind::ArgScopedRuleNotAllowedForMetaTool:
      return "arg-scoped permission rule is not allowed for meta tool " + t;
    case Kind::MissingRequiredKeywords: {
      std::string joined;
      for (const auto& k : keys) {
        if (!joined.empty()) joined += ", ";
        joined += k;
      }
      return "arg-scoped permission rule for " + t + " must include required keyword(s): " + joined;
    }
  }
  return {};
}

std::expected<void, AffordanceValidationError> validate_tool_definition_affordance(
    const core::ToolDefinition& definition, const ToolAffordanceMetadata& metadata) {
  using K = AffordanceValidationError::Kind;
  const auto* schema = definition.input_schema.if_object();
  if (!schema)
    return std::unexpected(
        AffordanceValidationError{K::UnsupportedInputSchema, definition.name, {}, "input_schema must be a JSON object", {}});
  std::vector<std::string> schema_keys;
  if (const auto* properties = schema->if_contains("properties")) {
    const auto* object = properties->if_object();
    if (!object)
      return std::unexpected(AffordanceValidationError{K::UnsupportedInputSchema, definition.name, {},
                                                       "`properties` must be a JSON object", {}});
    for (const auto& member : *object) schema_keys.emplace_back(member.key());
  }
  std::sort(schema_keys.begin(), schema_keys.end());
  for (const auto& key : schema_keys)
    if (!metadata.keys.contains(key))
      return std::unexpected(AffordanceValidationError{K::MissingKeywordMetadata, definition.name, key, {}, {}});
  for (const auto& [key, affordance] : metadata.keys) {
    if (affordance.derived) continue;
    if (!std::binary_search(schema_keys.begin(), schema_keys.end(), key))
      return std::unexpected(AffordanceValidationError{K::NonSchemaKeyword, definition.name, key, {}, {}});
  }
  return {};
}

std::expected<void, AffordanceValidationError> validate_tool_affordances_against_metadata(
    const std::vector<core::ToolDefinition>& definitions, const ToolAffordanceRegistry& registry) {
  for (const auto& definition : definitions) {
    auto it = registry.find(definition.name);
    if (it == registry.end())
      return std::unexpected(
          AffordanceValidationError{AffordanceValidationError::Kind::MissingToolMetadata, definition.name, {}, {}, {}});
    if (auto r = validate_tool_definition_affordance(definition, it->second); !r) return r;
  }
  return {};
}

std::expected<void, AffordanceValidationError> validate_native_tool_affordances_against_registry(
    const std::vector<core::ToolDefinition>& definitions) {
  return validate_tool_affordances_against_metadata(definitions, shared_native_tool_affordance_registry());
}

std::expected<void, AffordanceValidationError> validate_permission_rule_affordance(
    const config::PermissionRule& rule, const ToolAffordanceRegistry& registry) {
  using K = AffordanceValidationError::Kind;
  if (!rule.args || is_tool_pattern(rule.tool)) return {};
  if (rule.tool == "file_edit")
    return std::unexpected(AffordanceValidationError{K::ArgScopedRuleNotAllowedForMetaTool, rule.tool, {}, {}, {}});
  auto it = registry.find(rule.tool);
  if (it == registry.end())
    return std::unexpected(AffordanceValidationError{K::ArgScopedRuleNotAllowed, rule.tool, {}, {}, {}});
  boost::json::value value;
  try {
    value = rl::to_value(*rule.args);
  } catch (...) {
    return {};
  }
  const auto* object = value.if_object();
  if (!object || object->empty()) return {};
  std::vector<std::string> missing;
  for (const auto& key : it->second.required_keys())
    if (!object->contains(key)) missing.push_back(key);
  if (!missing.empty())
    return std::unexpected(AffordanceValidationError{K::MissingRequiredKeywords, rule.tool, {}, {}, std::move(missing)});
  return {};
}

std::expected<void, AffordanceValidationError> validate_permission_config_affordances(
    const config::PermissionFileConfigV2& config) {
  const ToolAffordanceRegistry& registry = shared_native_tool_affordance_registry();
  for (const auto* bucket : {&config.allow, &config.ask, &config.ask_unless_allowed, &config.deny})
    for (const auto& rule : *bucket)
      if (auto r = validate_permission_rule_affordance(rule, registry); !r) return r;
  return {};
}

}  // namespace ow::daemon::permissions
