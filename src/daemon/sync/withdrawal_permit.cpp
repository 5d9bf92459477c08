#include "daemon/sync/withdrawal_permit.hpp"

namespace ow::daemon::sync {

PermissionWithdrawalPermit::PermissionWithdrawalPermit(PrioritySlot registration, PrioritySlot withdrawal,
                                                       core::SyncRecordKindV1::InterrogativeWithdrawn withdrawal_payload,
                                                       rt::SemaphorePermit permit)
    : registration_(std::move(registration)),
      withdrawal_(std::move(withdrawal)),
      withdrawal_payload_(std::move(withdrawal_payload)),
      permit_(std::move(permit)) {}

PermissionWithdrawalPermit::PermissionWithdrawalPermit(PermissionWithdrawalPermit&& other) noexcept
    : registration_(std::exchange(other.registration_, std::nullopt)),
      withdrawal_(std::exchange(other.withdrawal_, std::nullopt)),
      withdrawal_payload_(std::move(other.withdrawal_payload_)),
      permit_(std::move(other.permit_)),
      registered_(std::exchange(other.registered_, false)) {}

PermissionWithdrawalPermit& PermissionWithdrawalPermit::operator=(PermissionWithdrawalPermit&& other) noexcept {
  if (this != &other) {
    publish();
    registration_ = std::exchange(other.registration_, std::nullopt);
    withdrawal_ = std::exchange(other.withdrawal_, std::nullopt);
    withdrawal_payload_ = std::move(other.withdrawal_payload_);
    permit_ = std::move(other.permit_);
    registered_ = std::exchange(other.registered_, false);
  }
  return *this;
}

PermissionWithdrawalPermit::~PermissionWithdrawalPermit() { publish(); }

std::expected<ReplyReceiver<SharedSyncRecord>, SyncAuthorityError> PermissionWithdrawalPermit::enqueue_registration(
    core::SyncRecordKindV1::InterrogativeRegistered registration) {
  if (!registration_) return std::unexpected(SyncAuthorityError{std::string(kRegistrationSlotConsumed)});
  PrioritySlot slot = std::move(*registration_);
  registration_.reset();
  auto [reply, receiver] = rt::oneshot::channel<AuthorityReply<SharedSyncRecord>>();
  core::SyncRecordPayload payload{core::SyncRecordKindV1{std::move(registration)}};
  slot(SyncCommand{SyncCommand::Append{std::move(payload), std::move(reply)}});
  registered_ = true;
  return std::move(receiver);
}

void PermissionWithdrawalPermit::publish() {
  if (registered_ && withdrawal_) {
    PrioritySlot slot = std::move(*withdrawal_);
    withdrawal_.reset();
    // Nobody awaits this answer: the receiver is dropped at once.
    auto [reply, receiver] = rt::oneshot::channel<AuthorityReply<SharedSyncRecord>>();
    core::SyncRecordPayload payload{core::SyncRecordKindV1{withdrawal_payload_}};
    slot(SyncCommand{SyncCommand::Append{std::move(payload), std::move(reply)}});
  }
  disarm();
}

void PermissionWithdrawalPermit::disarm() {
  registration_.reset();
  withdrawal_.reset();
  permit_ = rt::SemaphorePermit();
}

}  // namespace ow::daemon::sync
