// The session's single record of the rules in force: the seed, the permission files on disk and
// the allow grants approved during the session, joined into one configuration that is compiled
// before it is published. Grant keys keep the grants free of duplicates.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/event/event_types.hpp"
#include "daemon/permissions/effective_policy.hpp"

namespace ow::daemon::permissions {

using GrantRule = std::variant<config::PermissionRule, config::FilesystemRule>;

struct GrantKey {
  std::string first;    // the access key, or the tool name
  std::string second;   // the path pattern, or the arguments as canonical text
  std::string kind;     // "filesystem" or "tool"
  std::string verdict;  // the bucket name
  // kind|first|second|verdict
  std::string text() const;
  friend auto operator<=>(const GrantKey&, const GrantKey&) = default;
};

struct OverlayGrant {
  GrantRule rule;
  std::uint64_t history_position = 0;
  GrantSource grant_source = GrantSource::Human;
  std::optional<core::PersistenceTarget> persistence_target;
};

struct PermissionStoreError {
  enum class Kind : std::uint8_t {
    OverlayVerdict,
    Compile,
    NoConfigDirectory,
    Persistence,
    MissingSubjectField,
    EmptyDowngradedSubject,
  };
  Kind kind = Kind::Compile;
  std::string detail;   // the verdict name, or the compile message
  std::string display() const;
  friend bool operator==(const PermissionStoreError&, const PermissionStoreError&) = default;
};

struct PublishedPermissionState {
  config::PermissionFileConfigV2 effective_config;
  RuleSourceLedger sources;
  std::shared_ptr<const EffectivePermissionPolicy> policy;
  std::optional<config::PermissionFileConfigV2> disk;
};

std::expected<GrantKey, std::string> grant_key(const GrantRule& rule, PermissionVerdict verdict,
                                               const config::Environment& env = process_environment());
std::set<GrantKey> index_allow_grants(const config::PermissionFileConfigV2& config,
                                      const config::Environment& env = process_environment());

std::expected<config::PermissionRule, PermissionStoreError> rule_from_floor_context(
    const core::PermissionCandidateRuleFloorContext& floor);
std::expected<GrantRule, PermissionStoreError> grant_rule_from_floor_context(
    const core::PermissionCandidateRuleFloorContext& floor, const config::Environment& env = process_environment());

class PermissionStoreSnapshot {
 public:
  static std::expected<PermissionStoreSnapshot, PermissionStoreError> new_snapshot(
      std::optional<config::PermissionFileConfigV2> disk, const config::Environment& env = process_environment());
  static std::expected<PermissionStoreSnapshot, PermissionStoreError> new_with_seed(
      std::optional<config::PermissionFileConfigV2> disk, config::PermissionFileConfigV2 seed,
      const config::Environment& env = process_environment());
  static std::expected<PermissionStoreSnapshot, PermissionStoreError> new_with_session_plan_seed(
      std::optional<config::PermissionFileConfigV2> disk, config::PermissionFileConfigV2 seed,
      std::optional<std::filesystem::path> session_plan_path, const config::Environment& env = process_environment());

  config::PermissionFileConfigV2 effective_config() const;
  // The joined configuration with the source of every rule.
  std::pair<config::PermissionFileConfigV2, RuleSourceLedger> effective_config_with_sources() const;
  std::expected<PublishedPermissionState, PermissionStoreError> published_state() const;

  // Replaces the rules read from disk, keeping the seed and the session's overlay grants;
  // whether the rules changed. Fails, changing nothing, when the result does not compile.
  std::expected<bool, PermissionStoreError> replace_disk_snapshot(std::optional<config::PermissionFileConfigV2> disk);

  // True when added; false when an equal grant (seed, disk or overlay) already exists.
  std::expected<bool, PermissionStoreError> add_overlay_grant(GrantRule rule, PermissionVerdict verdict,
                                                              GrantSource grant_source,
                                                              std::optional<core::PersistenceTarget> target,
                                                              std::uint64_t history_position);
  bool overlay_grants_write(std::string_view path, std::string_view working_directory) const;
  // Drops the grants approved after the message at `index`, which a rewind to it discards;
  // whether any went.
  bool prune_after_rewind(std::uint64_t index);

  const std::vector<OverlayGrant>& overlay_grants() const { return overlay_grants_; }

 private:
  PermissionStoreSnapshot(const config::Environment& env);

  config::PermissionFileConfigV2 seed_;
  std::vector<OverlayGrant> overlay_grants_;
  std::optional<std::filesystem::path> session_plan_path_;
  std::optional<config::PermissionFileConfigV2> disk_;
  std::set<GrantKey> seed_keys_;
  std::set<GrantKey> disk_keys_;
  const config::Environment* env_;
};

}  // namespace ow::daemon::permissions
