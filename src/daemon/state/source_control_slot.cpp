#include "daemon/state/source_control_slot.hpp"

namespace ow::daemon::state {

std::optional<core::SourceControlSnapshot> SourceControlSlot::get() const {
  Value value = load();
  return value ? std::optional<core::SourceControlSnapshot>(*value) : std::nullopt;
}

SourceControlSlot::Store SourceControlSlot::store_from_run(std::uint64_t run,
                                                           std::optional<core::SourceControlSnapshot> next) {
  Value replaced;
  {
    std::lock_guard lock(mutex_);
    if (run < stored_by_) return Store::superseded;
    stored_by_ = run;
    const bool same = value_ ? next && *value_ == *next : !next;
    if (same) return Store::unchanged;
    replaced = next ? std::make_shared<const core::SourceControlSnapshot>(std::move(*next)) : nullptr;
    value_.swap(replaced);
  }
  return Store::changed;   // the old value is released outside the lock
}

}  // namespace ow::daemon::state
