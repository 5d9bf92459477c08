// The gate every durable plugin card passes: while it is open each durable card is counted
// from its admission to the end of its persistence, so that shutdown can stop admitting cards
// and then wait for the ones already on their way to the history. Cards that are not durable
// never pass it. Header-only: the daemon state owns one and needs nothing else of this module.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/notify.hpp"
#include "rt/task.hpp"

namespace ow::daemon::extension_host_ops {

class PluginCardAdmission;

// One admitted durable card; releasing it (once, when its emission ends) lowers the count.
class PluginCardAdmissionPermit {
 public:
  explicit PluginCardAdmissionPermit(std::shared_ptr<PluginCardAdmission> admission) : admission_(std::move(admission)) {}
  PluginCardAdmissionPermit(const PluginCardAdmissionPermit&) = delete;
  PluginCardAdmissionPermit& operator=(const PluginCardAdmissionPermit&) = delete;
  PluginCardAdmissionPermit(PluginCardAdmissionPermit&& other) noexcept = default;
  PluginCardAdmissionPermit& operator=(PluginCardAdmissionPermit&&) = delete;
  inline ~PluginCardAdmissionPermit();

 private:
  std::shared_ptr<PluginCardAdmission> admission_;
};

class PluginCardAdmission : public std::enable_shared_from_this<PluginCardAdmission> {
 public:
  // A permit while open; nothing once closed.
  std::optional<PluginCardAdmissionPermit> admit() {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return std::nullopt;
      if (in_flight_ < std::numeric_limits<std::uint64_t>::max()) ++in_flight_;
    }
    return PluginCardAdmissionPermit(shared_from_this());
  }

  // Stops admitting durable cards and wakes every waiter; closing twice is harmless.
  void close() {
    {
      std::lock_guard lock(mutex_);
      open_ = false;
    }
    notify_.notify_waiters();
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  std::uint64_t in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
  }

  // Completes once no admitted card is in flight (at once when none is). The wake-up is
  // registered before the count is read, so a release between the two is not missed.
  rt::Task<void> wait_for_card_admissions_drained() {
    for (;;) {
      rt::Notify::Notified woken = notify_.notified();
      if (in_flight() == 0) co_return;
      co_await woken.wait();
    }
  }

 private:
  friend class PluginCardAdmissionPermit;
  void release() {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_ > 0) --in_flight_;
    }
    notify_.notify_waiters();
  }

  mutable std::mutex mutex_;
  std::uint64_t in_flight_ = 0;
  bool open_ = true;
  rt::Notify notify_;
};

PluginCardAdmissionPermit::~PluginCardAdmissionPermit() {
  if (admission_) admission_->release();
}

}  // namespace ow::daemon::extension_host_ops
