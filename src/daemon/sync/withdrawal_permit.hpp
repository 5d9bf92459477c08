// PermissionWithdrawalPermit: a permission question announced to clients can always be
// withdrawn again. Before the question is registered, the permit takes one permit of the
// authority's reservation semaphore and two places on its priority path, one for the
// registration and one for the withdrawal; sending through a place never waits and never
// fails for lack of room, so the withdrawal goes out even from a destructor of a cancelled task.
#pragma once

#include <expected>
#include <functional>
#include <optional>

#include "daemon/sync/sync_command.hpp"
#include "rt/semaphore.hpp"

namespace ow::daemon::sync {

inline constexpr std::string_view kRegistrationSlotConsumed = "permission registration slot was consumed";

// One reserved place on the authority's priority path; calling it hands the command over
// without waiting. Dropped unused, it frees the place.
using PrioritySlot = std::move_only_function<void(SyncCommand)>;

class PermissionWithdrawalPermit {
 public:
  PermissionWithdrawalPermit(PrioritySlot registration, PrioritySlot withdrawal,
                             core::SyncRecordKindV1::InterrogativeWithdrawn withdrawal_payload,
                             rt::SemaphorePermit permit);
  PermissionWithdrawalPermit(PermissionWithdrawalPermit&&) noexcept;
  PermissionWithdrawalPermit& operator=(PermissionWithdrawalPermit&&) noexcept;
  PermissionWithdrawalPermit(const PermissionWithdrawalPermit&) = delete;
  PermissionWithdrawalPermit& operator=(const PermissionWithdrawalPermit&) = delete;
  // Publishes: the withdrawal goes out when the registration did.
  ~PermissionWithdrawalPermit();

  // Sends the registration through its reserved place; the receiver gets the committed record
  // or the authority's error (closed: the authority ended before answering).
  std::expected<ReplyReceiver<SharedSyncRecord>, SyncAuthorityError> enqueue_registration(
      core::SyncRecordKindV1::InterrogativeRegistered registration);
  // Sends the withdrawal when the registration was sent, without awaiting its answer, and
  // releases everything. At most one withdrawal, however often it is called.
  void publish();
  // Releases everything unused (the question was answered normally).
  void disarm();

  bool registered() const { return registered_; }

 private:
  std::optional<PrioritySlot> registration_;
  std::optional<PrioritySlot> withdrawal_;
  core::SyncRecordKindV1::InterrogativeWithdrawn withdrawal_payload_;
  rt::SemaphorePermit permit_;
  bool registered_ = false;
};

}  // namespace ow::daemon::sync
