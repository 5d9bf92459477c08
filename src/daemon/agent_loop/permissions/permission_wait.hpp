// The wait for the developer's answer to one permission question. The question is registered
// in the session's pending interrogatives, announced to the sync authority through places
// reserved before the registration (so its withdrawal can never block), emitted as the
// interrogative event, and then waited on with a fixed priority: cancellation, shutdown, a
// permission monitor change, the answer. Every way out withdraws the question exactly once,
// an abandoned wait's included.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "core/sync/sync_snapshot.hpp"
#include "core/tool/tool_result.hpp"
#include "core/wire/interrogative_response.hpp"
#include "daemon/agent_loop/types.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/sync/withdrawal_permit.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::agent_loop {

struct PermissionWaitOutcome {
  enum class Kind : std::uint8_t { Denied = 0, Approved, TurnCancelled, DaemonShutdown, PermissionMonitorChanged };
  enum class DenialSource : std::uint8_t { AnswerRefused = 1, NoUsableAnswer = 2 };
  Kind kind = Kind::Denied;
  std::optional<DenialSource> source;   // Denied only

  static PermissionWaitOutcome approved() { return {Kind::Approved, std::nullopt}; }
  static PermissionWaitOutcome denied(DenialSource source) { return {Kind::Denied, source}; }
  static PermissionWaitOutcome of(Kind kind) { return {kind, std::nullopt}; }
  friend bool operator==(const PermissionWaitOutcome&, const PermissionWaitOutcome&) = default;
};

struct PermissionWaitRequest {
  std::string question;
  std::vector<core::ToolResult> pending_tool_results;   // flushed when the daemon shuts down meanwhile
  std::optional<core::PermissionCandidateRuleContext> candidate_rule;
  core::PermissionToolCallContext tool_call;
  std::optional<core::PermissionClassifierUnsureReportV1> classifier_unsure_report;
  // The permission monitor's revision; a change withdraws the question.
  std::optional<rt::watch::Receiver<std::uint64_t>> monitor;
  // Not published, no preview, no withdrawal event, the monitor ignored.
  bool is_private = false;
};

rt::Task<std::expected<PermissionWaitOutcome, TurnError>> await_interrogative_approval_inner(
    std::shared_ptr<turn_runner::TurnRunner> runner, PermissionWaitRequest request);

// Owns the clean-up of one registered question. Its destructor removes the question (close
// outcome withdrawn, close hook fired without waiting) and drops the permit, which sends the
// sync withdrawal through its reserved place when the registration went out. Never awaits.
class PermissionInterrogativeCleanup {
 public:
  PermissionInterrogativeCleanup(interrogatives::InterrogativeRegistry registry, core::InterrogativeId id,
                                 std::optional<interrogatives::InterrogativeHookContext> hooks, bool publish,
                                 std::optional<sync::PermissionWithdrawalPermit> permit,
                                 std::optional<dispatch::ScopedEventSender> events);
  PermissionInterrogativeCleanup(const PermissionInterrogativeCleanup&) = delete;
  PermissionInterrogativeCleanup& operator=(const PermissionInterrogativeCleanup&) = delete;
  ~PermissionInterrogativeCleanup();

  // Whether the registry still held the question; false once disarmed or removed.
  bool remove(interrogatives::CloseOutcome outcome);
  // The answer route took the question: release the permit unused.
  void disarm();

  std::optional<sync::PermissionWithdrawalPermit>& permit() { return permit_; }
  bool publish() const { return publish_; }
  const std::optional<dispatch::ScopedEventSender>& events() const { return events_; }
  const core::InterrogativeId& id() const { return id_; }

 private:
  interrogatives::InterrogativeRegistry registry_;
  core::InterrogativeId id_;
  std::optional<interrogatives::InterrogativeHookContext> hooks_;
  bool publish_ = false;
  std::optional<sync::PermissionWithdrawalPermit> permit_;
  std::optional<dispatch::ScopedEventSender> events_;
  bool armed_ = true;
};

// Removes the question; with a guard that publishes and removed it, also sends the sync
// withdrawal and the interrogative_withdrawn event. Whether the question was removed.
rt::Task<bool> publish_permission_withdrawal_event(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                   PermissionInterrogativeCleanup* guard, std::string reason,
                                                   core::InterrogativeId id, interrogatives::CloseOutcome outcome);

// None unless a published permission question: the question cut at 512 characters plus "...".
std::optional<core::PublicInterrogativePreviewV1> public_permission_preview(
    const core::DaemonEvent::Interrogative& record, bool is_private);

PermissionWaitOutcome permission_response_outcome(const core::InterrogativeResponse& answer);

}  // namespace ow::daemon::agent_loop
