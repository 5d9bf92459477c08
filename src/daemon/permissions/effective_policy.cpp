#include "daemon/permissions/effective_policy.hpp"

#include "core/options/text_quote.hpp"
#include "daemon/permissions/native_affordances.hpp"

namespace ow::daemon::permissions {
namespace {

void append_all(std::vector<RuleSource>& into, const std::vector<RuleSource>& other) {
  into.insert(into.end(), other.begin(), other.end());
}

}  // namespace

RuleSourceLedger build_rule_source_ledger(const config::PermissionFileConfigV2& c, const RuleSource& source) {
  return RuleSourceLedger{
      std::vector<RuleSource>(c.allow.size(), source),
      std::vector<RuleSource>(c.ask.size(), source),
      std::vector<RuleSource>(c.ask_unless_allowed.size(), source),
      std::vector<RuleSource>(c.deny.size(), source),
      std::vector<RuleSource>(c.filesystem.allow.size(), source),
      std::vector<RuleSource>(c.filesystem.ask.size(), source),
      std::vector<RuleSource>(c.filesystem.ask_unless_allowed.size(), source),
      std::vector<RuleSource>(c.filesystem.deny.size(), source),
  };
}

void append_rule_source_ledger(RuleSourceLedger& into, const RuleSourceLedger& other) {
  append_all(into.allow, other.allow);
  append_all(into.ask, other.ask);
  append_all(into.ask_unless_allowed, other.ask_unless_allowed);
  append_all(into.deny, other.deny);
  append_all(into.filesystem_allow, other.filesystem_allow);
  append_all(into.filesystem_ask, other.filesystem_ask);
  append_all(into.filesystem_ask_unless_allowed, other.filesystem_ask_unless_allowed);
  append_all(into.filesystem_deny, other.filesystem_deny);
}

RuleSourceLedger label_session_plan_sources(const config::PermissionFileConfigV2& config,
                                            const std::filesystem::path& session_directory) {
  const std::string directory = session_directory.string();
  const std::string escaped = escape_glob_literal(directory);
  const std::string patterns[] = {escaped + "/plan-*.md", escaped + "/plan.[m]d", escaped + "/goal-*.md"};
  auto ledger = build_rule_source_ledger(config, RuleSource::seed());
  const std::size_t n = std::min(ledger.filesystem_allow.size(), config.filesystem.allow.size());
  for (std::size_t i = 0; i < n; ++i)
    for (const auto& p : patterns)
      if (config.filesystem.allow[i].path == p) ledger.filesystem_allow[i] = RuleSource{RuleSource::SessionPlanSeed{directory}};
  return ledger;
}

std::expected<EffectivePermissionPolicy, std::string> compile_effective_permission_policy(
    const std::optional<config::PermissionFileConfigV2>& config, const config::Environment& env) {
  if (!config) return compile_effective_permission_policy_with_sources(std::nullopt, RuleSourceLedger{}, env);
  return compile_effective_permission_policy_with_sources(config, build_rule_source_ledger(*config, RuleSource::user_config()),
                                                          env);
}

std::expected<EffectivePermissionPolicy, std::string> compile_effective_permission_policy_with_sources(
    const std::optional<config::PermissionFileConfigV2>& config, const RuleSourceLedger& ledger,
    const config::Environment& env) {
  config::PermissionFileConfigV2 copy = config.value_or(config::PermissionFileConfigV2{});
  EffectivePermissionPolicy policy;
  policy.permission_evaluator.set_environment(env);
  policy.filesystem_evaluator.set_environment(env);
  const ToolAffordanceRegistry& registry = shared_native_tool_affordance_registry();

  struct ToolBucket {
    PermissionVerdict verdict;
    std::vector<config::PermissionRule>* rules;
    const std::vector<RuleSource>* sources;
  };
  const ToolBucket tool_buckets[] = {{PermissionVerdict::Allow, &copy.allow, &ledger.allow},
                                     {PermissionVerdict::Ask, &copy.ask, &ledger.ask},
                                     {PermissionVerdict::AskUnlessAllowed, &copy.ask_unless_allowed, &ledger.ask_unless_allowed},
                                     {PermissionVerdict::Deny, &copy.deny, &ledger.deny}};
  for (const auto& bucket : tool_buckets) {
    auto rules = std::move(*bucket.rules);
    bucket.rules->clear();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const RuleSource source = rule_source_at(*bucket.sources, i);
      std::expected<void, std::string> compiled;
      if (auto v = validate_permission_rule_affordance(rules[i], registry); !v)
        compiled = std::unexpected("permission affordance validation failed: " + v.error().display());
      else
        compiled = compile_tool_rules(policy.permission_evaluator, bucket.verdict, std::span(&rules[i], 1),
                                      std::span(&source, 1), registry, env);
      if (compiled) {
        bucket.rules->push_back(std::move(rules[i]));
        continue;
      }
      std::string text = "invalid permission rule in " + std::string(bucket_name(bucket.verdict)) + " bucket for " +
                         core::debug_quote(rules[i].tool) + ": " + compiled.error();
      if (bucket.verdict != PermissionVerdict::Allow) return std::unexpected(std::move(text));
      policy.warnings.push_back("skipping " + text);
    }
  }

  struct FsBucket {
    PermissionVerdict verdict;
    std::vector<config::FilesystemRule>* rules;
    const std::vector<RuleSource>* sources;
  };
  const FsBucket fs_buckets[] = {
      {PermissionVerdict::Allow, &copy.filesystem.allow, &ledger.filesystem_allow},
      {PermissionVerdict::Ask, &copy.filesystem.ask, &ledger.filesystem_ask},
      {PermissionVerdict::AskUnlessAllowed, &copy.filesystem.ask_unless_allowed, &ledger.filesystem_ask_unless_allowed},
      {PermissionVerdict::Deny, &copy.filesystem.deny, &ledger.filesystem_deny}};
  for (const auto& bucket : fs_buckets) {
    auto rules = std::move(*bucket.rules);
    bucket.rules->clear();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const RuleSource source = rule_source_at(*bucket.sources, i);
      auto compiled = compile_filesystem_rules(policy.filesystem_evaluator, bucket.verdict, std::span(&rules[i], 1),
                                               std::span(&source, 1), env);
      if (compiled) {
        bucket.rules->push_back(std::move(rules[i]));
        continue;
      }
      std::string text = "invalid filesystem permission rule in " + std::string(bucket_name(bucket.verdict)) +
                         " bucket for " + core::debug_quote(rules[i].path) + ": " + compiled.error();
      if (bucket.verdict != PermissionVerdict::Allow) return std::unexpected(std::move(text));
      policy.warnings.push_back("skipping " + text);
    }
  }
  policy.effective_config = std::move(copy);
  return policy;
}

}  // namespace ow::daemon::permissions
