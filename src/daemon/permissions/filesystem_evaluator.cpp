#include "daemon/permissions/filesystem_evaluator.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "core/options/text_quote.hpp"
#include "core/path/path_expansion.hpp"

namespace ow::daemon::permissions {

std::uint64_t filesystem_matcher_specificity(const StringMatcher& matcher) {
  return std::visit(
      [](const auto& k) -> std::uint64_t {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, StringMatcher::Exact>) {
          return 2;
        } else if constexpr (std::is_same_v<T, StringMatcher::AnyOf>) {
          std::uint64_t best = 0;
          for (const auto& m : k.members) best = std::max(best, filesystem_matcher_specificity(m));
          return best;
        } else {
          return 1;
        }
      },
      matcher.kind());
}

PermissionVerdict MatchedFilesystemRules::resolved_verdict(std::optional<PermissionVerdict> default_verdict) const {
  std::vector<std::pair<PermissionVerdict, std::uint64_t>> pairs;
  pairs.reserve(rules.size());
  for (const auto& m : rules) pairs.emplace_back(m.verdict(), m.specificity());
  return resolve_verdict(pairs, default_verdict);
}

std::expected<void, std::string> compile_filesystem_rules(FilesystemEvaluator& into, PermissionVerdict verdict,
                                                          std::span<const config::FilesystemRule> rules,
                                                          std::span<const RuleSource> sources,
                                                          const config::Environment& env) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    const std::string prefix = "invalid filesystem path matcher " + core::debug_quote(rule.path) + ": ";
    if (core::CanonicalPath(normalize_exact_pattern(rule.path, false, env)).has_parent_components())
      return std::unexpected(prefix + "parent-directory components are not allowed");
    auto matcher = compile_bare_value_matcher(rule.path, false, env);
    if (!matcher) return std::unexpected(prefix + matcher.error());
    const std::uint64_t specificity = filesystem_matcher_specificity(*matcher);
    into.append(CompiledFilesystemRule{rule.access, rule_source_at(sources, i), std::move(*matcher), specificity, verdict});
  }
  return {};
}

void FilesystemEvaluator::append(CompiledFilesystemRule rule) { rules_.push_back(std::move(rule)); }

std::expected<FilesystemEvaluator, std::string> FilesystemEvaluator::from_config(
    const config::PermissionFileConfigV2& config, const config::Environment& env) {
  FilesystemEvaluator evaluator;
  evaluator.env_ = &env;
  const std::pair<PermissionVerdict, const std::vector<config::FilesystemRule>*> buckets[] = {
      {PermissionVerdict::Allow, &config.filesystem.allow},
      {PermissionVerdict::Ask, &config.filesystem.ask},
      {PermissionVerdict::AskUnlessAllowed, &config.filesystem.ask_unless_allowed},
      {PermissionVerdict::Deny, &config.filesystem.deny}};
  for (const auto& [verdict, rules] : buckets) {
    const std::vector<RuleSource> sources(rules->size(), RuleSource::user_config());
    OW_TRY(compile_filesystem_rules(evaluator, verdict, *rules, sources, env));
  }
  return evaluator;
}

MatchedFilesystemRules FilesystemEvaluator::evaluate_with_matches(config::FilesystemCapability capability,
                                                                  std::string_view path) const {
  MatchedFilesystemRules out;
  if (rules_.empty()) return out;
  const std::string normalized = normalize_match_value(path, false, *env_);
  for (const auto& rule : rules_)
    if (rule.access.contains(capability) && rule.path.is_match(normalized))
      out.rules.push_back(MatchedFilesystemRule{&rule, capability});
  return out;
}

PermissionVerdict FilesystemEvaluator::evaluate(config::FilesystemCapability capability, std::string_view path) const {
  return evaluate_with_matches(capability, path).resolved_verdict(default_verdict_);
}

PermissionVerdict FilesystemEvaluator::evaluate_access_set(const config::FilesystemAccessSet& access,
                                                           std::string_view path) const {
  PermissionVerdict answer = PermissionVerdict::Allow;
  for (auto capability : access.iter()) {
    const auto v = evaluate(capability, path);
    if (severity(v) > severity(answer)) answer = v;
  }
  return answer;
}

}  // namespace ow::daemon::permissions
