// The session state a prompt's state deltas are applied to, under its lock, all with one
// timestamp. Session persistence owns the state; InMemorySessionState records what it got.
#pragma once

#include <mutex>
#include <vector>

#include "base/timestamp.hpp"
#include "core/state/state_delta.hpp"

namespace ow::daemon::services {

class SessionStateDeltas {
 public:
  virtual ~SessionStateDeltas() = default;
  // Applies every delta in order with `now`, holding the session-state lock once.
  virtual void apply_deltas(const std::vector<core::StateDelta>& deltas, base::Timestamp now) = 0;
};

class InMemorySessionState final : public SessionStateDeltas {
 public:
  void apply_deltas(const std::vector<core::StateDelta>& deltas, base::Timestamp now) override {
    std::lock_guard lock(mutex_);
    for (const auto& d : deltas) applied_.push_back({d, now});
    ++lock_acquisitions_;
  }
  struct Applied {
    core::StateDelta delta;
    base::Timestamp at;
  };
  std::vector<Applied> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  int lock_acquisitions() const {
    std::lock_guard lock(mutex_);
    return lock_acquisitions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Applied> applied_;
  int lock_acquisitions_ = 0;
};

}  // namespace ow::daemon::services
