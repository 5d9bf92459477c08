// Test support: a sub-agent task and a finalizer that drive the registry's sub-agent paths
// through their real entry points (reserve, publish, attach) without a sub-agent runtime.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/jobs/job_registry.hpp"
#include "daemon/jobs/job_reservations.hpp"
#include "daemon/jobs/subagent_finalizer.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"

namespace ow::daemon::jobs::testing {

// Closed until opened; waiters park on it. Opening is for good.
class Gate {
 public:
  void open() {
    open_.store(true);
    notify_.notify_waiters();
  }
  bool is_open() const { return open_.load(); }
  rt::Task<void> wait() {
    for (;;) {
      rt::Notify::Notified wake = notify_.notified();
      if (open_.load()) co_return;
      co_await wake.wait();
    }
  }

 private:
  std::atomic<bool> open_{false};
  rt::Notify notify_;
};

// Records every call; each call waits for the gate when one is set.
class CountingFinalizer final : public SubagentFinalizer {
 public:
  explicit CountingFinalizer(std::shared_ptr<Gate> gate = nullptr) : gate_(std::move(gate)) {}
  rt::Task<void> finalize(FinalizeArgs args) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(args);
    }
    if (gate_) co_await gate_->wait();
    returned_.fetch_add(1);
  }
  std::vector<FinalizeArgs> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t calls_for(const std::string& handle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const FinalizeArgs& a : calls_) n += a.handle == handle ? 1 : 0;
    return n;
  }
  std::size_t returned() const { return returned_.load(); }

 private:
  std::shared_ptr<Gate> gate_;
  mutable std::mutex mutex_;
  std::vector<FinalizeArgs> calls_;
  std::atomic<std::size_t> returned_{0};
};

// What the sub-agents of a test did: how many got past admission, and how many ran at once. A
// sub-agent stops counting as running when it is cancelled: from then on its slot is free,
// even while its aborted task still unwinds.
struct TaskLedger {
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};   // cancelled while waiting for a slot
  std::mutex mutex;
  std::set<std::string> running;
  std::set<std::string> cancelled;
  std::size_t max_running = 0;

  void enter(const std::string& handle) {
    std::lock_guard lock(mutex);
    if (cancelled.contains(handle)) return;
    running.insert(handle);
    max_running = std::max(max_running, running.size());
  }
  void leave(const std::string& handle) {
    std::lock_guard lock(mutex);
    running.erase(handle);
  }
  // Before the cancellation is asked for.
  void cancelling(const std::string& handle) {
    std::lock_guard lock(mutex);
    cancelled.insert(handle);
    running.erase(handle);
  }
  std::size_t most_at_once() {
    std::lock_guard lock(mutex);
    return max_running;
  }
};

// A sub-agent's task: waits for its slot, then ends with what `end` delivers (a dropped sender
// makes it throw, as a panic).
inline rt::Task<core::ToolOutput> test_subagent(std::shared_ptr<JobRegistry> registry, std::string handle,
                                                rt::oneshot::Receiver<core::ToolOutput> end,
                                                std::shared_ptr<TaskLedger> ledger) {
  const bool admitted = co_await registry->wait_for_subagent_admission(handle);
  if (!admitted) {
    ledger->refused.fetch_add(1);
    co_return core::ToolOutput::error("never admitted");
  }
  ledger->admitted.fetch_add(1);
  ledger->enter(handle);
  struct Leave {
    TaskLedger* l;
    const std::string* h;
    ~Leave() { l->leave(*h); }
  } leave{ledger.get(), &handle};
  auto got = co_await end.recv();
  if (!got) throw std::runtime_error("sub-agent body failed");
  co_return std::move(*got);
}

inline SubagentJobRequest subagent_request(std::string type, std::shared_ptr<SubagentFinalizer> finalizer,
                                           std::optional<std::string> parent = std::nullopt) {
  SubagentJobRequest r;
  r.handle_prefix = type;
  r.subagent.subagent_type = std::move(type);
  r.subagent.finalizer = std::move(finalizer);
  r.parent = std::move(parent);
  return r;
}

// One published sub-agent with its task attached; `end` finishes the task.
struct LaunchedSubagent {
  std::string handle;
  rt::oneshot::Sender<core::ToolOutput> end;
  bool queued = false;
};

// Reserves, publishes and attaches one batch, as the sub-agent tool does. Call on a runtime.
inline std::vector<LaunchedSubagent> launch_batch(const std::shared_ptr<JobRegistry>& registry,
                                                  std::vector<SubagentJobRequest> requests,
                                                  const std::shared_ptr<TaskLedger>& ledger) {
  std::vector<LaunchedSubagent> out;
  auto batch = registry->try_reserve_subagent_batch(std::move(requests));
  if (!batch) return out;
  auto reservations = std::move(*batch).publish();
  if (!reservations) return out;
  for (JobReservation& reservation : *reservations) {
    auto [tx, rx] = rt::oneshot::channel<core::ToolOutput>();
    LaunchedSubagent launched{reservation.handle(), std::move(tx), reservation.is_queued()};
    auto task = rt::spawn(test_subagent(registry, reservation.handle(), std::move(rx), ledger), "test subagent");
    if (!reservation.attach(std::move(task))) return out;
    out.push_back(std::move(launched));
  }
  return out;
}

}  // namespace ow::daemon::jobs::testing
