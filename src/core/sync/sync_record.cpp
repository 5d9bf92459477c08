#include "core/sync/sync_record.hpp"

namespace ow::core {

// The moves are as noexcept as the implicit ones were.
static_assert(std::is_nothrow_move_constructible_v<decltype(SyncRecordKindV1::v)>);
static_assert(!std::is_nothrow_move_assignable_v<decltype(SyncRecordKindV1::v)>);

SyncRecordKindV1::SyncRecordKindV1(const SyncRecordKindV1&) = default;
SyncRecordKindV1::SyncRecordKindV1(SyncRecordKindV1&&) noexcept = default;
// Through the copy constructor and the move: the variant's own copy assignment would
// instantiate a destroy-and-construct for every pair of kinds.
SyncRecordKindV1& SyncRecordKindV1::operator=(const SyncRecordKindV1& other) {
  if (this != &other) *this = SyncRecordKindV1(other);
  return *this;
}
SyncRecordKindV1& SyncRecordKindV1::operator=(SyncRecordKindV1&&) = default;
SyncRecordKindV1::~SyncRecordKindV1() = default;
bool operator==(const SyncRecordKindV1& a, const SyncRecordKindV1& b) { return a.v == b.v; }

}  // namespace ow::core
