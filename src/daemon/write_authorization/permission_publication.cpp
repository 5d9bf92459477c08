#include "base/try.hpp"
#include "daemon/write_authorization/permission_publication.hpp"

namespace ow::daemon::write_authorization {

PermissionSlots PermissionSlots::initial() {
  using namespace permissions;
  return PermissionSlots{
      std::make_shared<rt::Snapshot<EffectivePermissionPolicy>>(EffectivePermissionPolicy{}),
      std::make_shared<rt::Snapshot<RuleSourceLedger>>(RuleSourceLedger{}),
      std::make_shared<rt::Snapshot<config::PermissionFileConfigV2>>(config::PermissionFileConfigV2{}),
      std::make_shared<rt::Snapshot<std::optional<config::PermissionFileConfigV2>>>(
          std::optional<config::PermissionFileConfigV2>{}),
  };
}

void PermissionPublicationHandles::publish(permissions::PublishedPermissionState state) const {
  if (state.policy)
    slots_.policy->store(std::move(state.policy));
  else
    slots_.policy->store(permissions::EffectivePermissionPolicy{});
  slots_.sources->store(std::move(state.sources));
  slots_.effective_config->store(std::move(state.effective_config));
  slots_.disk->store(std::move(state.disk));
}

std::shared_ptr<PermissionStore> empty_permission_store() {
  auto store = permissions::PermissionStoreSnapshot::new_snapshot(std::nullopt);
  // An empty configuration always compiles.
  return std::make_shared<PermissionStore>(std::move(*store));
}

std::expected<bool, permissions::PermissionStoreError> add_grant_and_publish(
    PermissionStore& store, const PermissionPublicationHandles& handles, permissions::GrantRule rule,
    permissions::GrantSource source, std::optional<core::PersistenceTarget> target, std::uint64_t history_position) {
  return store.with([&](permissions::PermissionStoreSnapshot& snapshot)
                        -> std::expected<bool, permissions::PermissionStoreError> {
    auto added = OW_TRY(snapshot.add_overlay_grant(std::move(rule), permissions::PermissionVerdict::Allow, source, target,
                                            history_position));
    if (!added) return false;
    auto state = OW_TRY(snapshot.published_state());
    handles.publish(std::move(state));
    return true;
  });
}

std::expected<bool, permissions::PermissionStoreError> add_grant_and_publish(
    PermissionStore& store, const PermissionPublicationHandles& handles, config::PermissionRule rule,
    permissions::GrantSource source, std::optional<core::PersistenceTarget> target, std::uint64_t history_position) {
  return add_grant_and_publish(store, handles, permissions::GrantRule(std::move(rule)), source, target,
                               history_position);
}

std::expected<bool, permissions::PermissionStoreError> add_grant_and_publish(
    PermissionStore& store, const PermissionPublicationHandles& handles, config::FilesystemRule rule,
    permissions::GrantSource source, std::optional<core::PersistenceTarget> target, std::uint64_t history_position) {
  return add_grant_and_publish(store, handles, permissions::GrantRule(std::move(rule)), source, target,
                               history_position);
}

}  // namespace ow::daemon::write_authorization
