#include "daemon/permissions/permission_evaluator.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/options/text_quote.hpp"
#include "core/path/path_expansion.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/permissions/native_affordances.hpp"

namespace ow::daemon::permissions {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::permissions";

bool has_glob_char(std::string_view text) { return text.find_first_of("*?[{") != std::string_view::npos; }

std::optional<std::string> home_of(const config::Environment& env) { return env.var("HOME"); }

std::string expand_home(std::string_view text, const std::optional<std::string>& home) {
  if (!text.starts_with('~')) return std::string(text);
  return core::expand_home_prefix_with(text, home ? std::optional<std::string_view>(*home) : std::nullopt);
}

std::optional<ArgAffordance> arg_affordance(const ToolAffordanceRegistry& registry, std::string_view tool,
                                            std::string_view key) {
  if (auto it = registry.find(tool); it != registry.end()) {
    if (auto k = it->second.keys.find(key); k != it->second.keys.end()) return k->second;
  }
  if (key == "path") return ArgAffordance{false, false, RuleRole::optional};
  if (key == "command" || key == "url" || key == "model") return ArgAffordance{true, false, RuleRole::optional};
  return std::nullopt;
}

std::expected<StringMatcher, std::string> compile_tool_pattern(const config::PermissionRule& rule) {
  const std::string_view name = canonical_permission_tool_name(rule.tool);
  if (has_glob_char(name)) {
    auto glob = StringMatcher::from_glob(name);
    if (!glob) return std::unexpected("invalid tool matcher " + core::debug_quote(rule.tool) + ": " + glob.error().display());
    if (glob->is_match("shell_monitor") && !glob->is_match("shell_exec"))
      return StringMatcher::any_of({std::move(*glob), StringMatcher::from_exact("shell_exec")});
    return std::move(*glob);
  }
  if (name == "file_read")
    return StringMatcher::any_of({StringMatcher::from_exact("file_read"), StringMatcher::from_exact("file_read_hashline"),
                                  StringMatcher::from_exact("scratch_file_read"),
                                  StringMatcher::from_exact("scratch_file_read_hashline")});
  if (name == "file_edit")
    return StringMatcher::any_of(
        {StringMatcher::from_exact("file_edit_search_replace"), StringMatcher::from_exact("file_edit_hashline"),
         StringMatcher::from_exact("patch_edit"), StringMatcher::from_exact("scratch_file_edit_search_replace"),
         StringMatcher::from_exact("scratch_file_edit_hashline"), StringMatcher::from_exact("scratch_patch_edit")});
  if (auto server = core::parse_mcp_server_shorthand(name)) {
    auto glob = StringMatcher::from_glob("mcp__" + std::string(*server) + "__*");
    if (!glob) return std::unexpected("invalid tool matcher " + core::debug_quote(rule.tool) + ": " + glob.error().display());
    return std::move(*glob);
  }
  return StringMatcher::from_exact(std::string(name));
}

std::expected<std::vector<StringMatcher>, std::string> compile_list(std::span<const config::PermissionValueMatcher> values,
                                                                    bool is_text, const config::Environment& env) {
  std::vector<StringMatcher> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto m = OW_TRY(compile_value_matcher(v, is_text, env));
    out.push_back(std::move(m));
  }
  return out;
}

struct ArgCompiler {
  const ToolAffordanceRegistry& registry;
  std::string_view tool;
  const config::Environment& env;
  std::vector<CompiledArgMatcher> out;
  std::uint64_t flag_count = 0;

  std::optional<ArgAffordance> narrowing(std::string_view key) const {
    auto a = arg_affordance(registry, tool, key);
    if (!a || a->rule_role == RuleRole::inert) return std::nullopt;
    return a;
  }

  std::expected<void, std::string> single(std::string_view key, const std::optional<config::PermissionValueMatcher>& v) {
    if (!v) return {};
    auto a = narrowing(key);
    if (!a) return {};
    auto m = OW_TRY(compile_value_matcher(*v, a->is_text, env));
    out.push_back(CompiledArgMatcher{std::string(key), CompiledArgMatcher::Single{std::move(m)}, a->is_text});
    return {};
  }

  std::expected<void, std::string> shell(const config::ShellPermissionArgs& args) {
    if (auto r = single("executable", args.executable); !r) return r;
    if (auto r = single("command", args.command); !r) return r;
    if (args.subcommand) {
      if (auto a = narrowing("subcommand")) {
        std::vector<config::PermissionValueMatcher> values;
        if (const auto* one = std::get_if<config::PermissionValueMatcher>(&args.subcommand->v))
          values.push_back(*one);
        else
          values = std::get<std::vector<config::PermissionValueMatcher>>(args.subcommand->v);
        if (values.empty()) return std::unexpected(std::string("empty matcher list is not allowed"));
        auto list = OW_TRY(compile_list(values, a->is_text, env));
        out.push_back(CompiledArgMatcher{"subcommand", CompiledArgMatcher::ExactList{std::move(list)}, a->is_text});
      }
    }
    if (args.command_tokens) {
      if (auto a = narrowing("command_tokens")) {
        if (args.command_tokens->tokens.empty())
          return std::unexpected(std::string("empty command_tokens matcher is not allowed"));
        auto list = OW_TRY(compile_list(args.command_tokens->tokens, a->is_text, env));
        CompiledArgMatcher m{"command_tokens", CompiledArgMatcher::ExactList{}, a->is_text};
        if (args.command_tokens->prefix)
          m.matcher = CompiledArgMatcher::PrefixList{std::move(list)};
        else
          m.matcher = CompiledArgMatcher::ExactList{std::move(list)};
        out.push_back(std::move(m));
      }
    }
    if (args.flags_present) {
      if (auto a = narrowing("flags_present")) {
        if (args.flags_present->flags.empty()) return std::unexpected(std::string("empty matcher list is not allowed"));
        auto list = OW_TRY(compile_list(args.flags_present->flags, a->is_text, env));
        flag_count = list.size();
        CompiledArgMatcher m{"flags_present", CompiledArgMatcher::FlagsContains{}, a->is_text};
        if (args.flags_present->form == config::FlagsPresentMatcher::Form::excludes)
          m.matcher = CompiledArgMatcher::FlagsExcludes{std::move(list)};
        else
          m.matcher = CompiledArgMatcher::FlagsContains{std::move(list)};
        out.push_back(std::move(m));
      }
    }
    return {};
  }

  std::expected<void, std::string> compile(const config::PermissionArgs& args) {
    return std::visit(
        [&](const auto& a) -> std::expected<void, std::string> {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, config::ShellPermissionArgs>) {
            return shell(a);
          } else if constexpr (std::is_same_v<T, config::SearchPermissionArgs>) {
            if (auto r = single("pattern", a.pattern); !r) return r;
            if (auto r = single("include", a.include); !r) return r;
            return single("path", a.path);
          } else if constexpr (std::is_same_v<T, config::PathPermissionArgs>) {
            return single("path", a.path);
          } else if constexpr (std::is_same_v<T, config::UrlPermissionArgs>) {
            return single("url", a.url);
          } else {
            return single("model", a.model);
          }
        },
        args.v);
  }
};

bool list_element_matches(const StringMatcher& matcher, const boost::json::value& element, bool is_text,
                          const config::Environment& env) {
  const auto* s = element.if_string();
  if (!s) return false;
  const std::string_view text(s->data(), s->size());
  if (is_text) return matcher.is_match(text);
  return matcher.is_match(normalize_match_value(text, false, env));
}

}  // namespace

std::string_view debug_name(PermissionVerdict verdict) {
  switch (verdict) {
    case PermissionVerdict::Allow: return "Allow";
    case PermissionVerdict::Ask: return "Ask";
    case PermissionVerdict::AskUnlessAllowed: return "AskUnlessAllowed";
    case PermissionVerdict::Deny: return "Deny";
  }
  return "Ask";
}

std::string_view bucket_name(PermissionVerdict verdict) {
  switch (verdict) {
    case PermissionVerdict::Allow: return "allow";
    case PermissionVerdict::Ask: return "ask";
    case PermissionVerdict::AskUnlessAllowed: return "ask-unless-allowed";
    case PermissionVerdict::Deny: return "deny";
  }
  return "ask";
}

int severity(PermissionVerdict verdict) {
  switch (verdict) {
    case PermissionVerdict::Allow: return 1;
    case PermissionVerdict::Ask:
    case PermissionVerdict::AskUnlessAllowed: return 2;
    case PermissionVerdict::Deny: return 3;
  }
  return 2;
}

std::vector<std::string> MatchedPermissionRule::arg_keys() const {
  std::vector<std::string> keys;
  for (const auto& a : rule->args) keys.push_back(a.key);
  return keys;
}

PermissionVerdict resolve_verdict(std::span<const std::pair<PermissionVerdict, std::uint64_t>> matches,
                                  std::optional<PermissionVerdict> default_verdict) {
  if (matches.empty()) return default_verdict.value_or(PermissionVerdict::Ask);
  bool any_ask = false, any_allow = false;
  std::uint64_t best_allow = 0;
  for (const auto& [verdict, specificity] : matches) {
    if (verdict == PermissionVerdict::Deny) return PermissionVerdict::Deny;
    if (verdict == PermissionVerdict::Ask) any_ask = true;
    if (verdict == PermissionVerdict::Allow) {
      best_allow = any_allow ? std::max(best_allow, specificity) : specificity;
      any_allow = true;
    }
  }
  if (any_ask) return PermissionVerdict::Ask;
  for (const auto& [verdict, specificity] : matches)
    if (verdict == PermissionVerdict::AskUnlessAllowed && (!any_allow || best_allow < specificity))
      return PermissionVerdict::Ask;
  return any_allow ? PermissionVerdict::Allow : default_verdict.value_or(PermissionVerdict::Ask);
}

PermissionVerdict MatchedPermissionRules::resolved_verdict(std::optional<PermissionVerdict> default_verdict) const {
  std::vector<std::pair<PermissionVerdict, std::uint64_t>> pairs;
  pairs.reserve(rules.size());
  for (const auto& m : rules) pairs.emplace_back(m.verdict(), m.specificity());
  return resolve_verdict(pairs, default_verdict);
}

const config::Environment& process_environment() {
  static const config::ProductionEnvironment env;
  return env;
}

std::string_view canonical_permission_tool_name(std::string_view tool) {
  if (tool == "shell_monitor" || tool == "shell_service") return "shell_exec";
  return tool;
}

std::string expand_permission_variables(std::string_view pattern, const config::Environment& env, bool escape_values) {
  std::string out(pattern);
  for (std::string_view name : {"HOME", "OSTRAWIND_CONFIG", "OSTRAWIND_LOCAL"}) {
    std::string token = "$";
    token.append(name);
    if (out.find(token) == std::string::npos) continue;
    auto value = env.var(name);
    if (!value) continue;
    const std::string replacement = escape_values ? escape_glob_literal(*value) : *value;
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = out.find(token, pos)) != std::string::npos; pos = hit + token.size()) {
      next.append(out, pos, hit - pos);
      next += replacement;
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

std::string escape_glob_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '*': case '?': case '[': case '\\': case ']': case '{': case '}':
        out += '\\';
        out += c;
        break;
      case '$':
        out += "[$]";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string normalize_exact_pattern(std::string_view pattern, bool is_text, const config::Environment& env) {
  if (is_text) return std::string(pattern);
  return core::canonical_lexical_path(expand_home(expand_permission_variables(pattern, env, false), home_of(env)));
}

std::string normalize_glob_pattern(std::string_view pattern, bool is_text, const config::Environment& env) {
  if (is_text) return std::string(pattern);
  std::string expanded = expand_permission_variables(pattern, env, true);
  auto home = home_of(env);
  if (home) home = escape_glob_literal(*home);
  return core::canonical_lexical_path(expand_home(expanded, home));
}

std::string normalize_match_value(std::string_view value, bool is_text, const config::Environment& env) {
  if (is_text) return std::string(value);
  if (value.starts_with('~')) return core::canonical_lexical_path(expand_home(value, home_of(env)));
  return core::canonical_lexical_path(value);
}

std::expected<StringMatcher, std::string> compile_bare_value_matcher(std::string_view value, bool is_text,
                                                                     const config::Environment& env) {
  const std::string exact = normalize_exact_pattern(value, is_text, env);
  const std::string glob = normalize_glob_pattern(value, is_text, env);
  if (!is_text) {
    auto m = StringMatcher::from_glob_exact_or_descendant(glob);
    if (!m) return std::unexpected(m.error().display());
    if (*m) return std::move(**m);
  }
  if (auto m = StringMatcher::from_exact_or_descendant_with_url_suffix(exact, is_text)) return std::move(*m);
  const bool globby = is_text ? value.find('*') != std::string_view::npos : has_glob_char(value);
  if (globby) {
    auto m = StringMatcher::from_glob(glob);
    if (!m) return std::unexpected(m.error().display());
    return std::move(*m);
  }
  return StringMatcher::from_exact(exact);
}

std::expected<StringMatcher, std::string> compile_value_matcher(const config::PermissionValueMatcher& matcher,
                                                                bool is_text, const config::Environment& env) {
  switch (matcher.form) {
    case config::PermissionValueMatcher::Form::exact:
      return StringMatcher::from_exact(normalize_exact_pattern(matcher.value, is_text, env));
    case config::PermissionValueMatcher::Form::glob: {
      auto m = StringMatcher::from_glob(normalize_glob_pattern(matcher.value, is_text, env));
      if (!m) return std::unexpected(m.error().display());
      return std::move(*m);
    }
    case config::PermissionValueMatcher::Form::bare:
      break;
  }
  return compile_bare_value_matcher(matcher.value, is_text, env);
}

std::expected<StringMatcher, std::string> compile_path_value_matcher(std::string_view path,
                                                                     const config::Environment& env) {
  return compile_bare_value_matcher(path, false, env);
}

RuleSource RuleSource::seed() { return {Seed{}}; }

RuleSource RuleSource::user_config() { return {UserConfig{}}; }

RuleSource rule_source_at(std::span<const RuleSource> sources, std::size_t index) {
  if (index < sources.size()) return sources[index];
  OW_LOG_ERROR(kTarget, "permission rule source ledger desync: attribution falls back to RuleSource::Seed",
               {"declaration_index", static_cast<std::uint64_t>(index)},
               {"ledger_len", static_cast<std::uint64_t>(sources.size())});
  return RuleSource::seed();
}

std::expected<void, std::string> compile_tool_rules(PermissionEvaluator& into, PermissionVerdict verdict,
                                                    std::span<const config::PermissionRule> rules,
                                                    std::span<const RuleSource> sources,
                                                    const ToolAffordanceRegistry& registry,
                                                    const config::Environment& env) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    auto tool = OW_TRY(compile_tool_pattern(rule));
    ArgCompiler args{registry, canonical_permission_tool_name(rule.tool), env, {}, 0};
    if (rule.args) {
      if (auto r = args.compile(*rule.args); !r)
        return std::unexpected("invalid arg matcher for " + core::debug_quote(rule.tool) + ": " + r.error());
    }
    const std::uint64_t specificity = 1 + args.out.size() + args.flag_count;
    into.append(CompiledPermissionRule{std::move(args.out), rule.message, rule_source_at(sources, i), std::move(tool),
                                       specificity, verdict});
  }
  return {};
}

void PermissionEvaluator::append(CompiledPermissionRule rule) { rules_.push_back(std::move(rule)); }

std::expected<PermissionEvaluator, std::string> PermissionEvaluator::from_config(
    const config::PermissionFileConfigV2& config, const config::Environment& env) {
  if (auto v = validate_permission_config_affordances(config); !v)
    return std::unexpected("permission affordance validation failed: " + v.error().display());
  PermissionEvaluator evaluator;
  evaluator.env_ = &env;
  const ToolAffordanceRegistry& registry = shared_native_tool_affordance_registry();
  const std::pair<PermissionVerdict, const std::vector<config::PermissionRule>*> buckets[] = {
      {PermissionVerdict::Allow, &config.allow},
      {PermissionVerdict::Ask, &config.ask},
      {PermissionVerdict::AskUnlessAllowed, &config.ask_unless_allowed},
      {PermissionVerdict::Deny, &config.deny}};
  for (const auto& [verdict, rules] : buckets) {
    const std::vector<RuleSource> sources(rules->size(), RuleSource::user_config());
    OW_TRY(compile_tool_rules(evaluator, verdict, *rules, sources, registry, env));
  }
  return evaluator;
}

bool arg_matcher_matches(const CompiledArgMatcher& matcher, const boost::json::value& input,
                         const config::Environment& env) {
  const auto* object = input.if_object();
  const boost::json::value* value = object ? object->if_contains(matcher.key) : nullptr;
  return std::visit(
      [&](const auto& m) -> bool {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CompiledArgMatcher::FlagsExcludes>) {
          if (!value) return true;
          const auto* array = value->if_array();
          if (!array) return false;
          for (const auto& element : *array) {
            const auto* s = element.if_string();
            if (!s) continue;
            // A word that is not a flag (a glob bash may expand into flags) defeats an exclusion.
            if (!s->starts_with('-')) return false;
            for (const auto& flag : m.matchers)
              if (list_element_matches(flag, element, matcher.is_text, env)) return false;
          }
          return true;
        } else {
          if (!value) return false;
          if constexpr (std::is_same_v<T, CompiledArgMatcher::Single>) {
            return list_element_matches(m.matcher, *value, matcher.is_text, env);
          } else if constexpr (std::is_same_v<T, CompiledArgMatcher::FlagsContains>) {
            const auto* array = value->if_array();
            if (!array) return false;
            for (const auto& flag : m.matchers) {
              bool found = false;
              for (const auto& element : *array)
                if (list_element_matches(flag, element, matcher.is_text, env)) {
                  found = true;
                  break;
                }
              if (!found) return false;
            }
            return true;
          } else {
            const auto* array = value->if_array();
            if (!array) return false;
            constexpr bool exact = std::is_same_v<T, CompiledArgMatcher::ExactList>;
            if (exact ? array->size() != m.matchers.size() : array->size() < m.matchers.size()) return false;
            for (std::size_t i = 0; i < m.matchers.size(); ++i)
              if (!list_element_matches(m.matchers[i], (*array)[i], matcher.is_text, env)) return false;
            return true;
          }
        }
      },
      matcher.matcher);
}

bool PermissionEvaluator::rule_matches(const CompiledPermissionRule& rule, std::string_view canonical,
                                       const boost::json::value& input) const {
  if (!rule.tool.is_match(canonical)) return false;
  for (const auto& arg : rule.args)
    if (!arg_matcher_matches(arg, input, *env_)) return false;
  return true;
}

MatchedPermissionRules PermissionEvaluator::evaluate_with_matches(std::string_view tool,
                                                                  const boost::json::value& input) const {
  const std::string_view canonical = canonical_permission_tool_name(tool);
  MatchedPermissionRules out;
  for (const auto& rule : rules_)
    if (rule_matches(rule, canonical, input)) out.rules.push_back(MatchedPermissionRule{&rule});
  return out;
}

std::vector<const CompiledPermissionRule*> PermissionEvaluator::rules_for_tool(std::string_view tool) const {
  const std::string_view canonical = canonical_permission_tool_name(tool);
  std::vector<const CompiledPermissionRule*> out;
  for (const auto& rule : rules_)
    if (rule.tool.is_match(canonical)) out.push_back(&rule);
  return out;
}

MatchedPermissionRules PermissionEvaluator::matches_among(std::span<const CompiledPermissionRule* const> rules,
                                                          const boost::json::value& input) const {
  MatchedPermissionRules out;
  for (const auto* rule : rules) {
    bool all = true;
    for (const auto& arg : rule->args)
      if (!arg_matcher_matches(arg, input, *env_)) {
        all = false;
        break;
      }
    if (all) out.rules.push_back(MatchedPermissionRule{rule});
  }
  return out;
}

PermissionVerdict PermissionEvaluator::evaluate(std::string_view tool, const boost::json::value& input) const {
  if (tool == "switch_facet") return PermissionVerdict::Allow;
  return evaluate_with_matches(tool, input).resolved_verdict(default_verdict_);
}

bool PermissionEvaluator::name_is_denied(std::string_view tool) const {
  if (tool == "switch_facet") return false;
  if (default_verdict_ == PermissionVerdict::Deny) return true;
  const std::string_view canonical = canonical_permission_tool_name(tool);
  const boost::json::value null;
  for (const auto& rule : rules_)
    if (rule.verdict == PermissionVerdict::Deny && rule.args.empty() && rule_matches(rule, canonical, null)) return true;
  return false;
}

std::vector<std::string> PermissionEvaluator::matched_messages_for_verdict(std::string_view tool,
                                                                           const boost::json::value& input,
                                                                           PermissionVerdict verdict) const {
  std::vector<std::string> out;
  for (const auto& m : evaluate_with_matches(tool, input).rules) {
    if (m.verdict() != verdict || !m.message()) continue;
    if (std::find(out.begin(), out.end(), *m.message()) == out.end()) out.push_back(*m.message());
  }
  return out;
}

bool PermissionEvaluator::has_exact_arg_allow_matching_input(std::string_view tool, std::string_view key,
                                                             std::span<const std::string> candidates,
                                                             const boost::json::value& input) const {
  if (candidates.empty()) return false;
  const std::string_view canonical = canonical_permission_tool_name(tool);
  for (const auto& rule : rules_) {
    if (rule.verdict != PermissionVerdict::Allow || !rule.tool.is_match(canonical)) continue;
    for (const auto& arg : rule.args) {
      if (arg.key != key) continue;
      bool hit = false;
      for (const auto& candidate : candidates) {
        const std::string normalized = normalize_match_value(candidate, arg.is_text, *env_);
        auto is_exact = [&](const StringMatcher& m) {
          const auto* e = std::get_if<StringMatcher::Exact>(&m.kind());
          return e && e->text == normalized;
        };
        if (const auto* single = std::get_if<CompiledArgMatcher::Single>(&arg.matcher))
          hit = is_exact(single->matcher);
        else if (const auto* list = std::get_if<CompiledArgMatcher::ExactList>(&arg.matcher))
          hit = std::any_of(list->matchers.begin(), list->matchers.end(), is_exact);
        if (hit) break;
      }
      if (!hit) continue;
      bool others = true;
      for (const auto& other : rule.args)
        if (other.key != key && !arg_matcher_matches(other, input, *env_)) others = false;
      if (others) return true;
    }
  }
  return false;
}

}  // namespace ow::daemon::permissions
