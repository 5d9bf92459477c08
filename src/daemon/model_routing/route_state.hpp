// The failover state of one consumer's model route: the durable routing snapshot (the only
// part persisted, as the snapshot of a model_routing_v1 message) plus the terminal failures
// recorded on it and the positions swept in the current rate-limit sweep. Plain data: the
// owner's route slot serialises changes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/message/message.hpp"
#include "core/options/routing_snapshot.hpp"
#include "rt/locked.hpp"

namespace ow::daemon::model_routing {

class ModelRoutingCatalog;

inline constexpr std::size_t kMaxFailureReasonChars = 256;

enum class AttemptRecovery : std::uint8_t { RetryAvailable = 0, RetriesExhausted = 1, RateLimitedFailover = 2, NotEligible = 3 };

struct TerminalAttemptProvenance {
  std::string selector;
  std::string reason;
  std::uint32_t position = 0;
  AttemptRecovery recovery = AttemptRecovery::RetriesExhausted;
  core::RouteFailureOrigin origin = core::RouteFailureOrigin::Provider;
  friend bool operator==(const TerminalAttemptProvenance&, const TerminalAttemptProvenance&) = default;
};

struct RouteAdvanceOutcome {
  enum class Kind : std::uint8_t { not_advanced, advanced, exhausted, ineligible };
  Kind kind = Kind::not_advanced;
  std::uint32_t position = 0;                         // advanced
  std::vector<TerminalAttemptProvenance> failures;    // exhausted
  std::optional<TerminalAttemptProvenance> provenance;   // ineligible
  static RouteAdvanceOutcome advanced(std::uint32_t p);
  friend bool operator==(const RouteAdvanceOutcome&, const RouteAdvanceOutcome&) = default;
};

struct RouteStateError {
  enum class Kind : std::uint8_t { invalid_snapshot, position_mismatch, selector_mismatch };
  Kind kind = Kind::invalid_snapshot;
  core::RouteError route_error;        // invalid_snapshot
  std::uint32_t provenance_position = 0;
  std::uint32_t current_position = 0;
  std::string display() const;
  friend bool operator==(const RouteStateError&, const RouteStateError&) = default;
};

class RouteStateV1 {
 public:
  static std::expected<RouteStateV1, RouteStateError> make(core::SelectionRoutingSnapshotV1 snapshot);
  // The position wraps modulo the selector count.
  static std::expected<RouteStateV1, RouteStateError> fresh_at_position(core::SelectionTargetV1 target,
                                                                       std::vector<std::string> selectors,
                                                                       std::uint64_t generation, std::size_t position);
  static std::expected<RouteStateV1, RouteStateError> fresh(core::SelectionTargetV1 target,
                                                           std::vector<std::string> selectors, std::uint64_t generation);

  core::SelectionRoutingSnapshotV1 snapshot() const;
  const core::SelectionRoutingSnapshotV1& snapshot_ref() const { return snapshot_; }
  const std::vector<TerminalAttemptProvenance>& failures() const { return failures_; }
  const std::vector<std::uint32_t>& rate_limit_sweep() const { return rate_limit_sweep_; }
  std::vector<std::uint32_t> episode_positions() const;

  void reset_to_first();
  std::expected<void, RouteStateError> reconcile_with_reason(core::SelectionTargetV1 target,
                                                             std::vector<std::string> selectors,
                                                             std::uint64_t generation, std::optional<std::string> reason);
  std::expected<void, RouteStateError> reconcile(core::SelectionTargetV1 target, std::vector<std::string> selectors,
                                                 std::uint64_t generation);

  std::optional<RouteAdvanceOutcome> advance_to(std::uint32_t position, const std::string& reason);
  std::optional<RouteAdvanceOutcome> cooldown_skip_advance(std::uint32_t position, std::span<const std::uint32_t> skipped,
                                                           const std::string& reason);
  std::optional<RouteAdvanceOutcome> admission_skip_advance(std::uint32_t position, const std::string& reason);
  std::optional<RouteAdvanceOutcome> advance_after_empty_stream_streak(const std::string& selector);

  std::expected<RouteAdvanceOutcome, RouteStateError> record_terminal_failure(TerminalAttemptProvenance provenance);
  std::optional<std::uint32_t> rate_limit_failover_target() const;
  std::expected<RouteAdvanceOutcome, RouteStateError> record_rate_limit_failure(TerminalAttemptProvenance provenance);
  bool complete_rate_limit_sweep();

  friend bool operator==(const RouteStateV1&, const RouteStateV1&) = default;

 private:
  explicit RouteStateV1(core::SelectionRoutingSnapshotV1 snapshot);
  std::expected<void, RouteStateError> check_cursor(const TerminalAttemptProvenance& provenance) const;
  void push_failure(TerminalAttemptProvenance provenance);
  void move_cursor(std::uint32_t to, std::string reason);

  core::SelectionRoutingSnapshotV1 snapshot_;
  std::vector<TerminalAttemptProvenance> failures_;
  std::vector<std::uint32_t> rate_limit_sweep_;
};

// "model not found (<model>)" for a model-not-found error naming the model, else the display text.
std::string terminal_failure_reason(const core::ProviderError& error);

// The state a resumed session continues from: the last valid routing record unless a model
// switch came after it, reconciled against the current catalog; the fallback when the history
// holds neither kind of record.
std::optional<RouteStateV1> replay_route_state(std::span<const core::Message> messages,
                                               const ModelRoutingCatalog& catalog,
                                               const std::optional<RouteStateV1>& fallback);

// A shared, lock-guarded route of a runner or of the session.
using RouteSlot = std::shared_ptr<rt::Locked<std::optional<RouteStateV1>>>;
RouteSlot make_route_slot(std::optional<RouteStateV1> state = std::nullopt);

struct RouteSlotRollback {
  std::optional<RouteStateV1> value;   // what the slot must hold afterwards
  bool skipped = false;
};

// After a failed persist: restore `previous` only when the slot still holds this writer's own
// `written` snapshot; a concurrent writer's advance is left in place.
RouteSlotRollback rollback_route_slot(const std::optional<RouteStateV1>& current, const RouteStateV1& written,
                                      const std::optional<RouteStateV1>& previous);

}  // namespace ow::daemon::model_routing
