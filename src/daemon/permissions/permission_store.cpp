#include "daemon/permissions/permission_store.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "config/permission_floor.hpp"
#include "core/path/path_expansion.hpp"

namespace ow::daemon::permissions {
namespace {

constexpr std::string_view kPermissionStoreTarget = "ostrawind_daemon::permissions::store";

std::vector<config::PermissionRule>& tool_bucket(config::PermissionFileConfigV2& c, PermissionVerdict v) {
  switch (v) {
    case PermissionVerdict::Allow: return c.allow;
    case PermissionVerdict::Ask: return c.ask;
    case PermissionVerdict::AskUnlessAllowed: return c.ask_unless_allowed;
    case PermissionVerdict::Deny: return c.deny;
  }
  return c.ask;
}

std::vector<config::FilesystemRule>& fs_bucket(config::PermissionFileConfigV2& c, PermissionVerdict v) {
  switch (v) {
    case PermissionVerdict::Allow: return c.filesystem.allow;
    case PermissionVerdict::Ask: return c.filesystem.ask;
    case PermissionVerdict::AskUnlessAllowed: return c.filesystem.ask_unless_allowed;
    case PermissionVerdict::Deny: return c.filesystem.deny;
  }
  return c.filesystem.ask;
}

PermissionStoreError compile_error(std::string message) {
  return PermissionStoreError{PermissionStoreError::Kind::Compile, std::move(message)};
}

std::optional<config::FilesystemAccessSet> filesystem_floor(std::string_view tool) {
  return config::filesystem_floor_access(tool);
}

// Hands the variables a compile reads to the real environment and notes them, so that a later
// compile of the same rules can tell whether its environment still gives the same values.
class RecordingEnvironment final : public config::Environment {
 public:
  using Reads = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit RecordingEnvironment(const config::Environment& inner) : inner_(&inner) {}
  std::optional<std::string> var(std::string_view name) const override {
    std::optional<std::string> value = inner_->var(name);
    std::lock_guard lock(mutex_);
    if (std::none_of(reads_.begin(), reads_.end(), [&](const auto& read) { return read.first == name; }))
      reads_.emplace_back(std::string(name), value);
    return value;
  }
  Reads reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  const config::Environment* inner_;
  mutable std::mutex mutex_;
  mutable Reads reads_;
};

// The policies compiled last, by their exact inputs: the rules, their sources, the environment
// and the values the compile read from it. Start-up compiles one snapshot's rules to check
// them, again to publish them and again when the restore rebuilds the evaluator; each of those
// after the first takes the policy compiled the first time. A policy is immutable once built.
class CompiledPolicies {
 public:
  std::shared_ptr<const EffectivePermissionPolicy> find(const config::PermissionFileConfigV2& config,
                                                        const RuleSourceLedger& ledger, const config::Environment& env) {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      if (entry.env != &env || entry.config != config || entry.ledger != ledger) continue;
      const bool same_values = std::all_of(entry.reads.begin(), entry.reads.end(),
                                           [&](const auto& read) { return env.var(read.first) == read.second; });
      if (same_values) return entry.policy;
    }
    return nullptr;
  }
  void keep(config::PermissionFileConfigV2 config, RuleSourceLedger ledger, const config::Environment& env,
            RecordingEnvironment::Reads reads, std::shared_ptr<const EffectivePermissionPolicy> policy) {
    std::lock_guard lock(mutex_);
    entries_.push_front(Entry{std::move(config), std::move(ledger), &env, std::move(reads), std::move(policy)});
    if (entries_.size() > kKept) entries_.pop_back();
  }

 private:
  static constexpr std::size_t kKept = 2;
  struct Entry {
    config::PermissionFileConfigV2 config;
    RuleSourceLedger ledger;
    const config::Environment* env;
    RecordingEnvironment::Reads reads;
    std::shared_ptr<const EffectivePermissionPolicy> policy;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

CompiledPolicies& compiled_policies() {
  static auto* policies = new CompiledPolicies;   // outlives every snapshot, even at exit
  return *policies;
}

std::expected<std::shared_ptr<const EffectivePermissionPolicy>, std::string> compile_policy(
    const config::PermissionFileConfigV2& config, const RuleSourceLedger& ledger, const config::Environment& env) {
  if (auto kept = compiled_policies().find(config, ledger, env)) return kept;
  RecordingEnvironment recording(env);
  auto policy = OW_TRY(compile_effective_permission_policy_with_sources(config, ledger, recording));
  // The evaluators answer later questions from the real environment.
  policy.permission_evaluator.set_environment(env);
  policy.filesystem_evaluator.set_environment(env);
  auto shared = std::make_shared<const EffectivePermissionPolicy>(std::move(policy));
  compiled_policies().keep(config, ledger, env, recording.reads(), shared);
  return shared;
}

}  // namespace

std::string GrantKey::text() const { return kind + "|" + first + "|" + second + "|" + verdict; }

std::string PermissionStoreError::display() const {
  switch (kind) {
    case Kind::OverlayVerdict: return "permission overlay grants must be allow verdicts, got " + detail;
    case Kind::Compile: return "permission compile failed: " + detail;
    case Kind::NoConfigDirectory: return "permission persistence target " + detail + " has no config directory";
    case Kind::Persistence: return "permission persistence failed for " + detail;
    case Kind::MissingSubjectField: return "permission candidate rule is missing a usable subject field";
    case Kind::EmptyDowngradedSubject: return "permission candidate subject became empty after literal glob downgrade";
  }
  return {};
}

std::expected<GrantKey, std::string> grant_key(const GrantRule& rule, PermissionVerdict verdict,
                                               const config::Environment& env) {
  config::PermissionFileConfigV2 one;
  if (const auto* fs = std::get_if<config::FilesystemRule>(&rule)) {
    fs_bucket(one, verdict).push_back(*fs);
    OW_TRY(FilesystemEvaluator::from_config(one, env));
    return GrantKey{fs->access.key(), fs->path, "filesystem", std::string(bucket_name(verdict))};
  }
  const auto& tool = std::get<config::PermissionRule>(rule);
  tool_bucket(one, verdict).push_back(tool);
  OW_TRY(PermissionEvaluator::from_config(one, env));
  return GrantKey{tool.tool, tool.args ? rl::to_json(*tool.args) : std::string("null"), "tool",
                 std::string(bucket_name(verdict))};
}

std::set<GrantKey> index_allow_grants(const config::PermissionFileConfigV2& config, const config::Environment& env) {
  std::set<GrantKey> keys;
  for (const auto& rule : config.allow) {
    auto key = grant_key(GrantRule{rule}, PermissionVerdict::Allow, env);
    if (key) {
      keys.insert(std::move(*key));
      continue;
    }
    OW_LOG_WARN(kPermissionStoreTarget, "skipping malformed allow permission rule while indexing grants", {"rule", rl::to_json(rule)},
                {"error", key.error()});
  }
  for (const auto& rule : config.filesystem.allow) {
    auto key = grant_key(GrantRule{rule}, PermissionVerdict::Allow, env);
    if (key) {
      keys.insert(std::move(*key));
      continue;
    }
    OW_LOG_WARN(kPermissionStoreTarget, "skipping malformed filesystem allow permission rule while indexing grants",
                {"rule", rl::to_json(rule)}, {"error", key.error()});
  }
  return keys;
}

std::expected<config::PermissionRule, PermissionStoreError> rule_from_floor_context(
    const core::PermissionCandidateRuleFloorContext& floor) {
  const PermissionStoreError missing{PermissionStoreError::Kind::MissingSubjectField, {}};
  if (!floor.subject_kind && !floor.subject) return config::PermissionRule::name_only(floor.tool_name);
  if (!floor.subject_kind || !floor.subject) return std::unexpected(missing);
  const std::string& kind = *floor.subject_kind;
  const std::string& subject = *floor.subject;
  auto args = config::floor_subject_args(kind, subject);
  if (!args) return std::unexpected(missing);
  return config::PermissionRule::with_args(floor.tool_name, std::move(*args));
}

std::expected<GrantRule, PermissionStoreError> grant_rule_from_floor_context(
    const core::PermissionCandidateRuleFloorContext& floor, const config::Environment& env) {
  if (floor.subject_kind == "path" && floor.subject) {
    if (auto access = filesystem_floor(floor.tool_name)) {
      std::string path = *floor.subject;
      if (auto checked = compile_path_value_matcher(path, env); !checked) {
        std::string downgraded;
        for (char c : path)
          if (c != '*' && c != '?' && c != '[' && c != ']') downgraded += c;
        if (downgraded.empty()) {
          OW_LOG_WARN(kPermissionStoreTarget, "empty-downgraded-subject", {"original_subject", path}, {"error", checked.error()});
          return std::unexpected(PermissionStoreError{PermissionStoreError::Kind::EmptyDowngradedSubject, {}});
        }
        OW_LOG_WARN(kPermissionStoreTarget, "downgraded invalid filesystem glob subject to literal", {"original_subject", path},
                    {"downgraded_subject", downgraded}, {"error", checked.error()});
        path = std::move(downgraded);
      }
      return GrantRule{config::FilesystemRule::make(*access, std::move(path))};
    }
  }
  auto rule = OW_TRY(rule_from_floor_context(floor));
  return GrantRule{std::move(rule)};
}

PermissionStoreSnapshot::PermissionStoreSnapshot(const config::Environment& env) : env_(&env) {}

std::expected<PermissionStoreSnapshot, PermissionStoreError> PermissionStoreSnapshot::new_snapshot(
    std::optional<config::PermissionFileConfigV2> disk, const config::Environment& env) {
  return new_with_seed(std::move(disk), config::PermissionFileConfigV2{}, env);
}

std::expected<PermissionStoreSnapshot, PermissionStoreError> PermissionStoreSnapshot::new_with_seed(
    std::optional<config::PermissionFileConfigV2> disk, config::PermissionFileConfigV2 seed,
    const config::Environment& env) {
  return new_with_session_plan_seed(std::move(disk), std::move(seed), std::nullopt, env);
}

std::expected<PermissionStoreSnapshot, PermissionStoreError> PermissionStoreSnapshot::new_with_session_plan_seed(
    std::optional<config::PermissionFileConfigV2> disk, config::PermissionFileConfigV2 seed,
    std::optional<std::filesystem::path> session_plan_path, const config::Environment& env) {
  PermissionStoreSnapshot snapshot(env);
  snapshot.seed_keys_ = index_allow_grants(seed, env);
  if (disk) snapshot.disk_keys_ = index_allow_grants(*disk, env);
  snapshot.seed_ = std::move(seed);
  snapshot.disk_ = std::move(disk);
  snapshot.session_plan_path_ = std::move(session_plan_path);
  auto [config, ledger] = snapshot.effective_config_with_sources();
  if (auto r = compile_policy(config, ledger, env); !r) return std::unexpected(compile_error(r.error()));
  return snapshot;
}

std::expected<bool, PermissionStoreError> PermissionStoreSnapshot::replace_disk_snapshot(
    std::optional<config::PermissionFileConfigV2> disk) {
  if (disk == disk_) return false;
  std::optional<config::PermissionFileConfigV2> previous = std::move(disk_);
  std::set<GrantKey> previous_keys = std::move(disk_keys_);
  disk_keys_ = disk ? index_allow_grants(*disk, *env_) : std::set<GrantKey>{};
  disk_ = std::move(disk);
  auto [config, ledger] = effective_config_with_sources();
  if (auto r = compile_policy(config, ledger, *env_); !r) {
    disk_ = std::move(previous);
    disk_keys_ = std::move(previous_keys);
    return std::unexpected(compile_error(r.error()));
  }
  return true;
}

std::pair<config::PermissionFileConfigV2, RuleSourceLedger> PermissionStoreSnapshot::effective_config_with_sources()
    const {
  config::PermissionFileConfigV2 config = seed_;
  RuleSourceLedger ledger = session_plan_path_ ? label_session_plan_sources(seed_, *session_plan_path_)
                                               : build_rule_source_ledger(seed_, RuleSource::seed());
  if (disk_) {
    config::PermissionFileConfigV2 disk = *disk_;
    append_rule_source_ledger(ledger, build_rule_source_ledger(disk, RuleSource::user_config()));
    config.append(disk);
  }
  for (const auto& grant : overlay_grants_) {
    auto key = grant_key(grant.rule, PermissionVerdict::Allow, *env_);
    const RuleSource source{RuleSource::SessionOverlay{grant.grant_source, key ? key->text() : std::string()}};
    if (const auto* fs = std::get_if<config::FilesystemRule>(&grant.rule)) {
      if (std::find(config.filesystem.allow.begin(), config.filesystem.allow.end(), *fs) != config.filesystem.allow.end())
        continue;
      config.filesystem.allow.push_back(*fs);
      ledger.filesystem_allow.push_back(source);
    } else {
      const auto& tool = std::get<config::PermissionRule>(grant.rule);
      if (std::find(config.allow.begin(), config.allow.end(), tool) != config.allow.end()) continue;
      config.allow.push_back(tool);
      ledger.allow.push_back(source);
    }
  }
  return {std::move(config), std::move(ledger)};
}

config::PermissionFileConfigV2 PermissionStoreSnapshot::effective_config() const {
  return effective_config_with_sources().first;
}

std::expected<PublishedPermissionState, PermissionStoreError> PermissionStoreSnapshot::published_state() const {
  auto [config, ledger] = effective_config_with_sources();
  auto policy = compile_policy(config, ledger, *env_);
  if (!policy) return std::unexpected(compile_error(policy.error()));
  return PublishedPermissionState{std::move(config), std::move(ledger), std::move(*policy), disk_};
}

std::expected<bool, PermissionStoreError> PermissionStoreSnapshot::add_overlay_grant(
    GrantRule rule, PermissionVerdict verdict, GrantSource grant_source, std::optional<core::PersistenceTarget> target,
    std::uint64_t history_position) {
  if (verdict != PermissionVerdict::Allow)
    return std::unexpected(PermissionStoreError{PermissionStoreError::Kind::OverlayVerdict, std::string(debug_name(verdict))});
  auto key = grant_key(rule, PermissionVerdict::Allow, *env_);
  if (!key) return std::unexpected(compile_error(key.error()));
  if (seed_keys_.contains(*key) || disk_keys_.contains(*key)) return false;
  for (const auto& existing : overlay_grants_) {
    auto other = grant_key(existing.rule, PermissionVerdict::Allow, *env_);
    if (other && *other == *key) return false;
  }
  overlay_grants_.push_back(OverlayGrant{std::move(rule), history_position, grant_source, target});
  return true;
}

bool PermissionStoreSnapshot::prune_after_rewind(std::uint64_t index) {
  const auto removed = std::erase_if(overlay_grants_, [index](const OverlayGrant& g) { return g.history_position > index; });
  return removed > 0;
}

bool PermissionStoreSnapshot::overlay_grants_write(std::string_view path, std::string_view working_directory) const {
  std::vector<std::string> candidates{std::string(path)};
  std::string absolute = core::expand_home_prefix_with(path, env_->var("HOME"));
  if (!absolute.starts_with('/')) absolute = std::string(working_directory) + "/" + absolute;
  candidates.push_back(core::canonical_lexical_path(absolute));
  for (const auto& grant : overlay_grants_) {
    const auto* fs = std::get_if<config::FilesystemRule>(&grant.rule);
    if (!fs) continue;
    config::PermissionFileConfigV2 one;
    one.filesystem.allow.push_back(*fs);
    auto evaluator = FilesystemEvaluator::from_config(one, *env_);
    if (!evaluator) continue;
    for (const auto& candidate : candidates)
      if (evaluator->evaluate(config::FilesystemCapability::write, candidate) == PermissionVerdict::Allow) return true;
  }
  return false;
}

}  // namespace ow::daemon::permissions
