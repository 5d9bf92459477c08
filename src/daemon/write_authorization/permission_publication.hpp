// The published permission state: four slots that permission checks read, each replaced as a
// whole. Grants are added to the store and published under the store's lock, so concurrent
// additions publish in the order they changed the store.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "config/permissions.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/permissions/permission_store.hpp"
#include "rt/locked.hpp"
#include "rt/snapshot.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::write_authorization {

using PermissionStore = rt::Locked<permissions::PermissionStoreSnapshot>;
// The monitor mode and the revision counter a change of it raises.
using MonitorSlot = rt::Snapshot<core::PermissionMonitor>;
using RevisionSender = rt::watch::Sender<std::uint64_t>;

// The shared slots; whoever holds them (the application state, a turn runner) sees every
// publication.
struct PermissionSlots {
  std::shared_ptr<rt::Snapshot<permissions::EffectivePermissionPolicy>> policy;
  std::shared_ptr<rt::Snapshot<permissions::RuleSourceLedger>> sources;
  std::shared_ptr<rt::Snapshot<config::PermissionFileConfigV2>> effective_config;
  std::shared_ptr<rt::Snapshot<std::optional<config::PermissionFileConfigV2>>> disk;

  // An empty policy, an empty ledger, the default configuration and no disk configuration.
  static PermissionSlots initial();
};

class PermissionPublicationHandles {
 public:
  explicit PermissionPublicationHandles(PermissionSlots slots) : slots_(std::move(slots)) {}
  const PermissionSlots& slots() const { return slots_; }
  // Replaces the slots in order; a reader of two slots may see one new and one old.
  void publish(permissions::PublishedPermissionState state) const;

 private:
  PermissionSlots slots_;
};

// The empty store every session starts from until its rules are loaded.
std::shared_ptr<PermissionStore> empty_permission_store();

// Adds an allow grant to the store and, when the store changed, publishes its new state while
// still holding the lock. True when the store changed.
std::expected<bool, permissions::PermissionStoreError> add_grant_and_publish(
    PermissionStore& store, const PermissionPublicationHandles& handles, config::PermissionRule rule,
    permissions::GrantSource source, std::optional<core::PersistenceTarget> target, std::uint64_t history_position);
std::expected<bool, permissions::PermissionStoreError> add_grant_and_publish(
    PermissionStore& store, const PermissionPublicationHandles& handles, config::FilesystemRule rule,
    permissions::GrantSource source, std::optional<core::PersistenceTarget> target, std::uint64_t history_position);
std::expected<bool, permissions::PermissionStoreError> add_grant_and_publish(
    PermissionStore& store, const PermissionPublicationHandles& handles, permissions::GrantRule rule,
    permissions::GrantSource source, std::optional<core::PersistenceTarget> target, std::uint64_t history_position);

}  // namespace ow::daemon::write_authorization
