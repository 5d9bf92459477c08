// Tool rules compiled from a permission configuration: each names a tool (exactly, by glob, by
// group or by MCP server) and may narrow it by argument matchers; a call is judged by the
// verdicts and specificities of the rules that match it, never by their order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "config/loader/environment.hpp"
#include "config/permissions.hpp"
#include "daemon/permissions/string_matcher.hpp"
#include "daemon/permissions/tool_affordance.hpp"

namespace ow::daemon::permissions {

enum class PermissionVerdict : std::uint8_t { Allow = 0, Ask = 1, AskUnlessAllowed = 2, Deny = 3 };
std::string_view debug_name(PermissionVerdict verdict);
std::string_view bucket_name(PermissionVerdict verdict);
// Allow 1, Ask and AskUnlessAllowed 2, Deny 3.
int severity(PermissionVerdict verdict);

enum class GrantSource : std::uint8_t { Human = 0, Classifier = 1 };

// Attribution only; never changes a verdict.
struct RuleSource {
  struct Seed {
    friend bool operator==(const Seed&, const Seed&) = default;
  };
  struct UserConfig {
    friend bool operator==(const UserConfig&, const UserConfig&) = default;
  };
  struct SessionOverlay {
    GrantSource grant_source = GrantSource::Human;
    std::string identifier;
    friend bool operator==(const SessionOverlay&, const SessionOverlay&) = default;
  };
  struct SessionPlanSeed {
    std::string directory;
    friend bool operator==(const SessionPlanSeed&, const SessionPlanSeed&) = default;
  };
  std::variant<Seed, UserConfig, SessionOverlay, SessionPlanSeed> v;
  static RuleSource seed();
  static RuleSource user_config();
  friend bool operator==(const RuleSource&, const RuleSource&) = default;
};

struct CompiledArgMatcher {
  struct Single {
    StringMatcher matcher;
  };
  struct ExactList {
    std::vector<StringMatcher> matchers;
  };
  struct PrefixList {
    std::vector<StringMatcher> matchers;
  };
  struct FlagsContains {
    std::vector<StringMatcher> matchers;
  };
  struct FlagsExcludes {
    std::vector<StringMatcher> matchers;
  };
  std::string key;
  std::variant<Single, ExactList, PrefixList, FlagsContains, FlagsExcludes> matcher;
  bool is_text = true;
};

struct CompiledPermissionRule {
  std::vector<CompiledArgMatcher> args;
  std::optional<std::string> message;
  RuleSource source;
  StringMatcher tool;
  std::uint64_t specificity = 1;
  PermissionVerdict verdict = PermissionVerdict::Ask;
};

// A matched rule, borrowed from the evaluator that produced it.
struct MatchedPermissionRule {
  const CompiledPermissionRule* rule = nullptr;
  const RuleSource& source() const { return rule->source; }
  const std::optional<std::string>& message() const { return rule->message; }
  std::uint64_t specificity() const { return rule->specificity; }
  PermissionVerdict verdict() const { return rule->verdict; }
  std::vector<std::string> arg_keys() const;
};

// No matches: the default (unset means Ask); any Deny; any Ask; an AskUnlessAllowed not
// outranked by an Allow of at least its specificity asks; any Allow.
PermissionVerdict resolve_verdict(std::span<const std::pair<PermissionVerdict, std::uint64_t>> matches,
                                  std::optional<PermissionVerdict> default_verdict);

struct MatchedPermissionRules {
  std::vector<MatchedPermissionRule> rules;
  bool empty() const { return rules.empty(); }
  PermissionVerdict resolved_verdict(std::optional<PermissionVerdict> default_verdict) const;
};

// The environment variables of path patterns, read when patterns are compiled; `~` of evaluated
// paths is expanded from the same environment when they are judged, so it must outlive the
// evaluators compiled with it.
const config::Environment& process_environment();

std::string_view canonical_permission_tool_name(std::string_view tool);
// Every occurrence of $HOME, $OSTRAWIND_CONFIG, $OSTRAWIND_LOCAL (in that order); unset ones stay.
std::string expand_permission_variables(std::string_view pattern, const config::Environment& env, bool escape_values);
// `/a/[b]*$x` becomes `/a/\[b\]\*[$]x`.
std::string escape_glob_literal(std::string_view text);
std::string normalize_exact_pattern(std::string_view pattern, bool is_text, const config::Environment& env);
std::string normalize_glob_pattern(std::string_view pattern, bool is_text, const config::Environment& env);
std::string normalize_match_value(std::string_view value, bool is_text, const config::Environment& env);

std::expected<StringMatcher, std::string> compile_bare_value_matcher(std::string_view value, bool is_text,
                                                                     const config::Environment& env);
std::expected<StringMatcher, std::string> compile_value_matcher(const config::PermissionValueMatcher& matcher,
                                                                bool is_text, const config::Environment& env);
std::expected<StringMatcher, std::string> compile_path_value_matcher(std::string_view path,
                                                                     const config::Environment& env);

class PermissionEvaluator {
 public:
  PermissionEvaluator() = default;
  // Strict: the first invalid rule fails the compile; every rule is attributed to UserConfig.
  static std::expected<PermissionEvaluator, std::string> from_config(
      const config::PermissionFileConfigV2& config, const config::Environment& env = process_environment());

  PermissionVerdict evaluate(std::string_view tool, const boost::json::value& input) const;
  MatchedPermissionRules evaluate_with_matches(std::string_view tool, const boost::json::value& input) const;
  // The rules whose tool pattern covers the tool, for judging several inputs of one call.
  std::vector<const CompiledPermissionRule*> rules_for_tool(std::string_view tool) const;
  MatchedPermissionRules matches_among(std::span<const CompiledPermissionRule* const> rules,
                                       const boost::json::value& input) const;
  bool name_is_denied(std::string_view tool) const;
  std::vector<std::string> matched_messages_for_verdict(std::string_view tool, const boost::json::value& input,
                                                        PermissionVerdict verdict) const;
  bool has_exact_arg_allow_matching_input(std::string_view tool, std::string_view key,
                                          std::span<const std::string> candidates,
                                          const boost::json::value& input) const;
  bool has_exact_path_allow_matching_input(std::string_view tool, std::span<const std::string> candidates,
                                           const boost::json::value& input) const {
    return has_exact_arg_allow_matching_input(tool, "path", candidates, input);
  }

  const std::vector<CompiledPermissionRule>& rules() const { return rules_; }
  std::optional<PermissionVerdict> default_verdict() const { return default_verdict_; }
  void set_default_verdict(std::optional<PermissionVerdict> verdict) { default_verdict_ = verdict; }
  void append(CompiledPermissionRule rule);
  const config::Environment& environment() const { return *env_; }
  void set_environment(const config::Environment& env) { env_ = &env; }

 private:
  bool rule_matches(const CompiledPermissionRule& rule, std::string_view canonical,
                    const boost::json::value& input) const;

  std::vector<CompiledPermissionRule> rules_;
  std::optional<PermissionVerdict> default_verdict_;
  const config::Environment* env_ = &process_environment();
};

// The source at `index`; past the end Seed, with an error event.
RuleSource rule_source_at(std::span<const RuleSource> sources, std::size_t index);

// Compiles one bucket (strict), rule i attributed to sources[i] (Seed when missing).
std::expected<void, std::string> compile_tool_rules(PermissionEvaluator& into, PermissionVerdict verdict,
                                                    std::span<const config::PermissionRule> rules,
                                                    std::span<const RuleSource> sources,
                                                    const ToolAffordanceRegistry& registry,
                                                    const config::Environment& env);

bool arg_matcher_matches(const CompiledArgMatcher& matcher, const boost::json::value& input,
                         const config::Environment& env);

}  // namespace ow::daemon::permissions
