// A session's rules from all their places (seed, permission files, grants) compiled into one
// policy, each rule keeping where it came from. Broken allow rules are dropped with a warning;
// broken rules of the other buckets fail the compile.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/permissions/filesystem_evaluator.hpp"
#include "daemon/permissions/permission_evaluator.hpp"

namespace ow::daemon::permissions {

// Parallel to the eight rule lists of a configuration.
struct RuleSourceLedger {
  std::vector<RuleSource> allow;
  std::vector<RuleSource> ask;
  std::vector<RuleSource> ask_unless_allowed;
  std::vector<RuleSource> deny;
  std::vector<RuleSource> filesystem_allow;
  std::vector<RuleSource> filesystem_ask;
  std::vector<RuleSource> filesystem_ask_unless_allowed;
  std::vector<RuleSource> filesystem_deny;
  friend bool operator==(const RuleSourceLedger&, const RuleSourceLedger&) = default;
};

RuleSourceLedger build_rule_source_ledger(const config::PermissionFileConfigV2& config, const RuleSource& source);
void append_rule_source_ledger(RuleSourceLedger& into, const RuleSourceLedger& other);
// Seed everywhere but the filesystem allow rules of the session's plan and goal files.
RuleSourceLedger label_session_plan_sources(const config::PermissionFileConfigV2& config,
                                            const std::filesystem::path& session_directory);

struct EffectivePermissionPolicy {
  PermissionEvaluator permission_evaluator;
  FilesystemEvaluator filesystem_evaluator;
  config::PermissionFileConfigV2 effective_config;   // the rules that compiled, in file order
  std::vector<std::string> warnings;
};

std::expected<EffectivePermissionPolicy, std::string> compile_effective_permission_policy(
    const std::optional<config::PermissionFileConfigV2>& config, const config::Environment& env = process_environment());
std::expected<EffectivePermissionPolicy, std::string> compile_effective_permission_policy_with_sources(
    const std::optional<config::PermissionFileConfigV2>& config, const RuleSourceLedger& ledger,
    const config::Environment& env = process_environment());

}  // namespace ow::daemon::permissions
