// One call of a plugin export: `PluginInstanceManager::invoke` registers the call and spawns
// a supervisor that runs the guest on the blocking pool, enforces the deadline, follows the
// turn's and the call's own cancellation, interrupts a guest that overruns and invalidates a
// slot it can no longer trust. The receipt gets exactly one result.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/tool/tool_context.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

namespace ow::extensions {

inline constexpr std::size_t kPluginOutputCapBytes = 4'194'304;
inline constexpr std::chrono::seconds kDefaultPluginCallTimeout{30};

using PluginCallResult = std::expected<std::string, PluginCallError>;

// Done once the call's record has left the registry, that is, nothing runs for it any more.
class InvocationCompletion {
 public:
  void set_done() {
    done_.store(true);
    notify_.notify_waiters();
  }
  bool is_done() const { return done_.load(); }
  rt::Task<void> wait();

 private:
  rt::Notify notify_;
  std::atomic<bool> done_{false};
};

// Completes once `cancellation` is set, at once when it already is.
rt::Task<void> poll_cancellable(std::shared_ptr<PluginInvocationCancellation> cancellation);

// Whether the export was started: the supervisor and the guest thread agree here on it.
class InvocationHandshake {
 public:
  enum class State : std::uint8_t { pending, executing, abandoned, completed };
  enum class Decision : std::uint8_t { not_started, interrupt_requested, already_completed };

  // Guest side. An error when the export must not run (the supervisor gave up, or shutdown).
  std::expected<void, PluginCallError> commit_to_execute(const InvocationRegistry& registry);
  void record_completed();
  // Supervisor side; interrupts an executing guest through `cancel`.
  Decision timeout_decision_canceling(wasm::CancelHandle* cancel);
  State state() const;

 private:
  mutable std::mutex mutex_;
  State state_ = State::pending;
};

// Removes the call's record and marks its completion done.
class InvocationRecordGuard {
 public:
  InvocationRecordGuard(std::shared_ptr<InvocationRegistry> registry, std::uint64_t id,
                        std::shared_ptr<InvocationCompletion> completion)
      : registry_(std::move(registry)), id_(id), completion_(std::move(completion)) {}
  ~InvocationRecordGuard() {
    registry_->remove(id_);
    completion_->set_done();
  }
  InvocationRecordGuard(const InvocationRecordGuard&) = delete;
  InvocationRecordGuard& operator=(const InvocationRecordGuard&) = delete;

 private:
  std::shared_ptr<InvocationRegistry> registry_;
  std::uint64_t id_;
  std::shared_ptr<InvocationCompletion> completion_;
};

struct PluginInvokeRequest {
  std::string plugin;
  std::string export_name;
  std::string input;
  std::optional<std::uint64_t> expected_generation;
  std::optional<std::chrono::nanoseconds> timeout;  // absent: 30 seconds
  std::shared_ptr<core::TurnCancelSignal> turn_cancel;
  // Set when the call serves a plugin HTTP callback.
  std::optional<PluginHttpCallbackContext> http_callback;
};

class PluginInvocationReceipt {
 public:
  PluginInvocationReceipt(rt::oneshot::Receiver<PluginCallResult> result,
                          std::shared_ptr<PluginInvocationCancellation> cancellation,
                          std::shared_ptr<InvocationCompletion> completion, std::uint64_t id)
      : result_(std::move(result)),
        cancellation_(std::move(cancellation)),
        completion_(std::move(completion)),
        id_(id) {}
  PluginInvocationReceipt(PluginInvocationReceipt&& other) noexcept;
  PluginInvocationReceipt& operator=(PluginInvocationReceipt&&) = delete;
  // A call that is not done yet is cancelled.
  ~PluginInvocationReceipt();

  // The result, once; a second wait gives CallFailed.
  rt::Task<PluginCallResult> wait();
  std::shared_ptr<InvocationCompletion> completion_waiter() const { return completion_; }
  const std::shared_ptr<PluginInvocationCancellation>& cancellation() const { return cancellation_; }
  std::uint64_t id() const { return id_; }

 private:
  std::optional<rt::oneshot::Receiver<PluginCallResult>> result_;
  bool consumed_ = false;
  std::shared_ptr<PluginInvocationCancellation> cancellation_;
  std::shared_ptr<InvocationCompletion> completion_;
  std::uint64_t id_;
  bool armed_ = true;
};

// Output above the 4 MiB cap becomes OutputTooLarge.
PluginCallResult cap_output(std::string output);

// "30s", "1.5s", "250ms": a duration as the invalidation reasons write it.
std::string format_call_duration(std::chrono::nanoseconds duration);

}  // namespace ow::extensions
