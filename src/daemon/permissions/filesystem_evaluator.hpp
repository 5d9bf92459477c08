// Path rules compiled from a permission configuration: may the agent read a path, write it, or
// change into it. Patterns and paths are compared in lexical canonical form, never through the
// file system.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/permissions/permission_evaluator.hpp"

namespace ow::daemon::permissions {

struct CompiledFilesystemRule {
  config::FilesystemAccessSet access;
  RuleSource source;
  StringMatcher path;
  std::uint64_t specificity = 1;
  PermissionVerdict verdict = PermissionVerdict::Ask;
};

// Borrowed from the evaluator that produced it.
struct MatchedFilesystemRule {
  const CompiledFilesystemRule* rule = nullptr;
  config::FilesystemCapability capability = config::FilesystemCapability::read;
  const RuleSource& source() const { return rule->source; }
  std::uint64_t specificity() const { return rule->specificity; }
  PermissionVerdict verdict() const { return rule->verdict; }
};

struct MatchedFilesystemRules {
  std::vector<MatchedFilesystemRule> rules;
  bool empty() const { return rules.empty(); }
  PermissionVerdict resolved_verdict(std::optional<PermissionVerdict> default_verdict) const;
};

// Exact 2; glob and both descendant forms 1; any-of the highest of its members.
std::uint64_t filesystem_matcher_specificity(const StringMatcher& matcher);

class FilesystemEvaluator {
 public:
  FilesystemEvaluator() = default;
  static std::expected<FilesystemEvaluator, std::string> from_config(
      const config::PermissionFileConfigV2& config, const config::Environment& env = process_environment());

  MatchedFilesystemRules evaluate_with_matches(config::FilesystemCapability capability, std::string_view path) const;
  PermissionVerdict evaluate(config::FilesystemCapability capability, std::string_view path) const;
  PermissionVerdict evaluate_access_set(const config::FilesystemAccessSet& access, std::string_view path) const;

  const std::vector<CompiledFilesystemRule>& rules() const { return rules_; }
  std::optional<PermissionVerdict> default_verdict() const { return default_verdict_; }
  void set_default_verdict(std::optional<PermissionVerdict> verdict) { default_verdict_ = verdict; }
  void append(CompiledFilesystemRule rule);
  const config::Environment& environment() const { return *env_; }
  void set_environment(const config::Environment& env) { env_ = &env; }

 private:
  std::vector<CompiledFilesystemRule> rules_;
  std::optional<PermissionVerdict> default_verdict_;
  const config::Environment* env_ = &process_environment();
};

std::expected<void, std::string> compile_filesystem_rules(FilesystemEvaluator& into, PermissionVerdict verdict,
                                                          std::span<const config::FilesystemRule> rules,
                                                          std::span<const RuleSource> sources,
                                                          const config::Environment& env);

}  // namespace ow::daemon::permissions
