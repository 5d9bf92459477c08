// Write authorization for tools that change files past the per-call permission gate (the
// language-server rename, workspace edits). Each pass judges the paths against the filesystem
// rules and the monitor mode; in the autonomous mode a classifier may approve, otherwise the
// developer is asked through a permission interrogative. Approvals become session grants, so
// the same paths are not asked about again.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/loader/environment.hpp"
#include "core/error/tool_error.hpp"
#include "core/event/daemon_event.hpp"
#include "core/tool/tool_context.hpp"
#include "core/tool/write_authorization.hpp"
#include "core/wire/permission_monitor.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/write_authorization/permission_publication.hpp"
#include "rt/clock.hpp"
#include "rt/snapshot.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::permissions {
struct WritePathResolution;   // permission_monitor/candidate_rules.hpp
}

namespace ow::daemon::write_authorization {

inline constexpr std::string_view kTarget = "ostrawind_daemon::write_authorization";
inline constexpr std::string_view kDeniedByRule = "denied by an explicit filesystem permission rule";
inline constexpr std::string_view kApprovedByOperator = "approved by the operator";
inline constexpr std::string_view kDeniedByOperator = "denied by the operator";

class WriteAuthorizationClassifier;   // write_authorization/write_classifier.hpp

// The shared handles the coordinator works through; all of them are the application state's.
struct CoordinatorParts {
  std::string project_dir;
  std::optional<interrogatives::InterrogativeHookContext> hooks;
  PermissionSlots slots;
  std::shared_ptr<PermissionStore> permission_store;
  std::shared_ptr<MonitorSlot> monitor;
  interrogatives::InterrogativeRegistry interrogatives;
  std::shared_ptr<RevisionSender> monitor_revision;
  std::shared_ptr<history::MessageList> session_history;
  std::shared_ptr<WriteAuthorizationClassifier> classifier;
  const config::Environment* env = &permissions::process_environment();
};

enum class DecisionPolicy {
  allow_all,          // bypass
  deny_rule_matches,  // bypass_plus
  denied_list_only,   // nothing left to ask
  approved,           // the asked paths were approved by the developer
  denied,             // the asked paths were denied by the developer
};

class WriteAuthorizationCoordinator {
 public:
  explicit WriteAuthorizationCoordinator(CoordinatorParts parts) : parts_(std::move(parts)) {}

  std::uint64_t monitor_revision() const { return parts_.monitor_revision->borrow(); }
  const CoordinatorParts& parts() const { return parts_; }

  // One grant per path at the history position read first; stops at the first failure, and
  // grants recorded before it stay.
  std::expected<void, core::ToolError> record_session_grants(const std::vector<std::string>& paths,
                                                             bool from_classifier) const;
  void abort(const core::InterrogativeId& id) const;
  void withdraw(const core::InterrogativeId& id) const;
  static core::WriteAuthorizationOutcome outcome(const std::vector<permissions::WritePathResolution>& resolved,
                                                 const std::vector<std::string>& asked, std::uint64_t revision,
                                                 DecisionPolicy policy);

  std::shared_ptr<WriteAuthorizationClassifier> classifier() const {
    std::lock_guard lock(classifier_mutex_);
    return parts_.classifier;
  }
  // Installed once start-up has built the session's classifier.
  void set_classifier(std::shared_ptr<WriteAuthorizationClassifier> classifier) {
    std::lock_guard lock(classifier_mutex_);
    parts_.classifier = std::move(classifier);
  }

 private:
  CoordinatorParts parts_;
  mutable std::mutex classifier_mutex_;
};

struct TurnIdentity {
  std::optional<std::string> subagent_handle;
  core::PromptId prompt_id;
};

// One per tool call: binds the coordinator to the call's event scope, deadline and the turn's
// cancellation and the daemon's shutdown.
class TurnWriteAuthorizationAdapter final : public core::WriteAuthorizationSink,
                                            public std::enable_shared_from_this<TurnWriteAuthorizationAdapter> {
 public:
  // `cancel_counter` changes when the turn is cancelled; a value above the one seen here counts.
  TurnWriteAuthorizationAdapter(std::shared_ptr<WriteAuthorizationCoordinator> coordinator,
                                dispatch::ScopedEventSender events, TurnIdentity turn, rt::Instant deadline,
                                rt::watch::Receiver<std::uint64_t> cancel_counter, rt::watch::Receiver<bool> shutdown);

  rt::Task<std::expected<core::WriteAuthorizationOutcome, core::ToolError>> authorize_writes(
      std::shared_ptr<const core::WriteAuthorizationRequest> request) override;

  // The waits, as select branches.
  struct CancelBranch {
    using Output = std::monostate;
    rt::watch::Receiver<std::uint64_t>* receiver;
    std::uint64_t baseline;
    std::optional<Output> poll() const;
    void arm(const std::shared_ptr<rt::detail::Waker>& w) { rt::watch::Receiver<std::uint64_t>::Branch{receiver}.arm(w); }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) {
      rt::watch::Receiver<std::uint64_t>::Branch{receiver}.disarm(w);
    }
  };
  struct ShutdownBranch {
    using Output = std::monostate;
    rt::watch::Receiver<bool>* receiver;
    std::optional<Output> poll() const;
    void arm(const std::shared_ptr<rt::detail::Waker>& w) { rt::watch::Receiver<bool>::Branch{receiver}.arm(w); }
    void disarm(const std::shared_ptr<rt::detail::Waker>& w) { rt::watch::Receiver<bool>::Branch{receiver}.disarm(w); }
  };

 private:
  static rt::Task<std::expected<core::WriteAuthorizationOutcome, core::ToolError>> run(
      std::shared_ptr<TurnWriteAuthorizationAdapter> self, std::shared_ptr<const core::WriteAuthorizationRequest> request);

  std::shared_ptr<WriteAuthorizationCoordinator> coordinator_;
  dispatch::ScopedEventSender events_;
  TurnIdentity turn_;
  rt::Instant deadline_;
  rt::watch::Receiver<std::uint64_t> cancel_;
  std::uint64_t cancel_baseline_ = 0;
  rt::watch::Receiver<bool> shutdown_;
  rt::watch::Receiver<std::uint64_t> revision_;
};

// Builds the adapter a tool context carries for one call.
std::shared_ptr<core::WriteAuthorizationSink> adapter_for_call(
    std::shared_ptr<WriteAuthorizationCoordinator> coordinator, dispatch::ScopedEventSender events, TurnIdentity turn,
    rt::Instant deadline, rt::watch::Receiver<std::uint64_t> cancel_counter, rt::watch::Receiver<bool> shutdown);

}  // namespace ow::daemon::write_authorization
