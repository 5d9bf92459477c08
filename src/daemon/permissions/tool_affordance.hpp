// Which input keys of every built-in tool take part in permission rules, and whether a rule
// value for the key is text or a path. Checked against the tools' schemas at start-up and
// against every arg-scoped rule when rules are compiled.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "config/permissions.hpp"
#include "core/tool/tool_definition.hpp"

namespace ow::daemon::permissions {

enum class RuleRole : std::uint8_t { required, optional, inert };

struct ArgAffordance {
  bool is_text = true;
  bool derived = false;
  RuleRole rule_role = RuleRole::inert;
  friend bool operator==(const ArgAffordance&, const ArgAffordance&) = default;
};

struct ToolAffordanceMetadata {
  std::map<std::string, ArgAffordance, std::less<>> keys;
  std::vector<std::string> required_keys() const;
  friend bool operator==(const ToolAffordanceMetadata&, const ToolAffordanceMetadata&) = default;
};

using ToolAffordanceRegistry = std::map<std::string, ToolAffordanceMetadata, std::less<>>;

// A fresh copy of the constant table on every call.
ToolAffordanceRegistry native_tool_affordance_registry();

struct AffordanceValidationError {
  enum class Kind : std::uint8_t {
    MissingToolMetadata,
    MissingKeywordMetadata,
    NonSchemaKeyword,
    UnsupportedInputSchema,
    ArgScopedRuleNotAllowed,
    ArgScopedRuleNotAllowedForMetaTool,
    MissingRequiredKeywords,
  };
  Kind kind = Kind::MissingToolMetadata;
  std::string tool;
  std::string key;                 // MissingKeywordMetadata, NonSchemaKeyword
  std::string reason;              // UnsupportedInputSchema
  std::vector<std::string> keys;   // MissingRequiredKeywords
  std::string display() const;
  friend bool operator==(const AffordanceValidationError&, const AffordanceValidationError&) = default;
};

std::expected<void, AffordanceValidationError> validate_tool_definition_affordance(
    const core::ToolDefinition& definition, const ToolAffordanceMetadata& metadata);
std::expected<void, AffordanceValidationError> validate_tool_affordances_against_metadata(
    const std::vector<core::ToolDefinition>& definitions, const ToolAffordanceRegistry& registry);
// Run once at start-up over the base registry's definitions; never over tools added later.
std::expected<void, AffordanceValidationError> validate_native_tool_affordances_against_registry(
    const std::vector<core::ToolDefinition>& definitions);

std::expected<void, AffordanceValidationError> validate_permission_rule_affordance(
    const config::PermissionRule& rule, const ToolAffordanceRegistry& registry);
// Tool rules in the order allow, ask, ask-unless-allowed, deny; the first failure.
std::expected<void, AffordanceValidationError> validate_permission_config_affordances(
    const config::PermissionFileConfigV2& config);

}  // namespace ow::daemon::permissions
