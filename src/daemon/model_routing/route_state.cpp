#include "daemon/model_routing/route_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/model_routing/routing_catalog.hpp"

namespace ow::daemon::model_routing {
namespace {

constexpr std::string_view kRouteStateTarget = "ostrawind_daemon::model_routing";

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string first_chars(const std::string& text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) (void)core::next_code_point(text, i);
  return text.substr(0, i);
}

RouteStateError invalid(core::RouteError error) {
  return RouteStateError{RouteStateError::Kind::invalid_snapshot, std::move(error), 0, 0};
}

}  // namespace

std::string RouteStateError::display() const {
  switch (kind) {
    case Kind::invalid_snapshot: return "route snapshot is invalid: " + route_error.display();
    case Kind::position_mismatch:
      return fmt::format("terminal failure position {} does not match current route position {}", provenance_position,
                         current_position);
    case Kind::selector_mismatch: return "terminal failure selector does not match the current route candidate";
  }
  return {};
}

RouteAdvanceOutcome RouteAdvanceOutcome::advanced(std::uint32_t p) { return {Kind::advanced, p, {}, {}}; }

RouteStateV1::RouteStateV1(core::SelectionRoutingSnapshotV1 snapshot) : snapshot_(std::move(snapshot)) {}

std::expected<RouteStateV1, RouteStateError> RouteStateV1::make(core::SelectionRoutingSnapshotV1 snapshot) {
  if (auto valid = snapshot.validate(); !valid) return std::unexpected(invalid(valid.error()));
  return RouteStateV1(std::move(snapshot));
}

std::expected<RouteStateV1, RouteStateError> RouteStateV1::fresh_at_position(core::SelectionTargetV1 target,
                                                                            std::vector<std::string> selectors,
                                                                            std::uint64_t generation,
                                                                            std::size_t position) {
  if (selectors.empty()) return std::unexpected(invalid(core::RouteError{core::RouteError::Kind::NoCandidates}));
  const std::size_t wrapped = position % selectors.size();
  auto snapshot = core::SelectionRoutingSnapshotV1::make_at_position(std::move(target), std::move(selectors), generation,
                                                                     wrapped);
  if (!snapshot) return std::unexpected(invalid(snapshot.error()));
  return make(std::move(*snapshot));
}

std::vector<std::uint32_t> RouteStateV1::episode_positions() const {
  if (snapshot_.episode_active && !snapshot_.episode_itinerary.empty()) return snapshot_.episode_itinerary;
  std::vector<std::uint32_t> out;
  out.reserve(snapshot_.route.candidates.size());
  for (const auto& candidate : snapshot_.route.candidates) out.push_back(candidate.position);
  return out;
}

void RouteStateV1::reset_to_first() {
  snapshot_.reset_to_first();
  failures_.clear();
  rate_limit_sweep_.clear();
}

std::expected<RouteStateV1, RouteStateError> RouteStateV1::fresh(core::SelectionTargetV1 target,
                                                                std::vector<std::string> selectors,
                                                                std::uint64_t generation) {
  return fresh_at_position(std::move(target), std::move(selectors), generation, 0);
}

core::SelectionRoutingSnapshotV1 RouteStateV1::snapshot() const { return snapshot_; }

std::expected<void, RouteStateError> RouteStateV1::reconcile(core::SelectionTargetV1 target,
                                                             std::vector<std::string> selectors,
                                                             std::uint64_t generation) {
  return reconcile_with_reason(std::move(target), std::move(selectors), generation, std::nullopt);
}

std::expected<void, RouteStateError> RouteStateV1::reconcile_with_reason(core::SelectionTargetV1 target,
                                                                         std::vector<std::string> selectors,
                                                                         std::uint64_t generation,
                                                                         std::optional<std::string> reason) {
  core::SelectionRoutingSnapshotV1 next = snapshot_;
  auto done = next.reconcile_with_reason(std::move(target), std::move(selectors), generation, reason.value_or(""));
  if (!done) return std::unexpected(invalid(done.error()));
  next.transition_reason = std::move(reason);
  snapshot_ = std::move(next);
  failures_.clear();
  rate_limit_sweep_.clear();
  return {};
}

void RouteStateV1::move_cursor(std::uint32_t to, std::string reason) {
  const std::uint32_t from = snapshot_.route.current_position;
  snapshot_.route.current_position = to;
  if (to < snapshot_.route.candidates.size()) snapshot_.sync_current_identity();
  snapshot_.transition_reason = reason;
  snapshot_.transition = core::RouteTransitionV1{from, to, core::RouteFailureOrigin::Provider, std::move(reason)};
}

std::optional<RouteAdvanceOutcome> RouteStateV1::admission_skip_advance(std::uint32_t position,
                                                                       const std::string& reason) {
  return advance_to(position, reason);
}

std::optional<RouteAdvanceOutcome> RouteStateV1::advance_to(std::uint32_t position, const std::string& reason) {
  if (position >= snapshot_.route.candidates.size()) return std::nullopt;
  move_cursor(position, reason);
  return RouteAdvanceOutcome::advanced(position);
}

std::optional<RouteAdvanceOutcome> RouteStateV1::cooldown_skip_advance(std::uint32_t position,
                                                                       std::span<const std::uint32_t> skipped,
                                                                       const std::string& reason) {
  auto outcome = advance_to(position, reason);
  if (!outcome) return std::nullopt;
  for (std::uint32_t p : skipped) {
    if (!contains(rate_limit_sweep_, p)) rate_limit_sweep_.push_back(p);
  }
  return outcome;
}

std::optional<RouteAdvanceOutcome> RouteStateV1::advance_after_empty_stream_streak(const std::string& selector) {
  const auto& route = snapshot_.route;
  const std::size_t n = route.candidates.size();
  if (route.current_position >= n || selector != route.current()) return std::nullopt;
  if (!std::holds_alternative<core::SelectionTargetV1::Group>(route.target.v) || n <= 1) return std::nullopt;
  auto current = std::find_if(route.candidates.begin(), route.candidates.end(),
                              [&](const core::RouteCandidateV1& c) { return c.position == route.current_position; });
  if (current == route.candidates.end()) return std::nullopt;
  const std::size_t index = static_cast<std::size_t>(current - route.candidates.begin());
  const std::uint32_t target = route.candidates[(index + 1) % n].position;
  if (target == route.current_position || target >= n) return std::nullopt;
  move_cursor(target, "empty provider response streak");
  return RouteAdvanceOutcome::advanced(target);
}

std::expected<void, RouteStateError> RouteStateV1::check_cursor(const TerminalAttemptProvenance& p) const {
  const std::uint32_t current = snapshot_.route.current_position;
  if (p.position != current) {
    return std::unexpected(RouteStateError{RouteStateError::Kind::position_mismatch, {}, p.position, current});
  }
  if (current >= snapshot_.route.candidates.size() || p.selector != snapshot_.route.current()) {
    return std::unexpected(RouteStateError{RouteStateError::Kind::selector_mismatch, {}, 0, 0});
  }
  return {};
}

void RouteStateV1::push_failure(TerminalAttemptProvenance provenance) {
  provenance.reason = first_chars(provenance.reason, kMaxFailureReasonChars);
  if (failures_.size() < snapshot_.route.candidates.size()) failures_.push_back(std::move(provenance));
}

std::expected<RouteAdvanceOutcome, RouteStateError> RouteStateV1::record_terminal_failure(
    TerminalAttemptProvenance provenance) {
  OW_TRY(check_cursor(provenance));
  if (provenance.recovery == AttemptRecovery::RetryAvailable) return RouteAdvanceOutcome{};
  const bool eligible = provenance.recovery == AttemptRecovery::RetriesExhausted &&
                        provenance.origin == core::RouteFailureOrigin::Provider;
  if (!eligible) return RouteAdvanceOutcome{RouteAdvanceOutcome::Kind::ineligible, 0, {}, std::move(provenance)};
  const core::RouteFailureOutcome outcome =
      snapshot_.record_failure(core::RouteFailureOrigin::Provider, provenance.reason);
  switch (outcome.kind) {
    case core::RouteFailureOutcome::Kind::Advanced:
      push_failure(std::move(provenance));
      return RouteAdvanceOutcome::advanced(outcome.position);
    case core::RouteFailureOutcome::Kind::Exhausted:
      push_failure(std::move(provenance));
      return RouteAdvanceOutcome{RouteAdvanceOutcome::Kind::exhausted, 0, failures_, std::nullopt};
    case core::RouteFailureOutcome::Kind::NotEligible: break;
  }
  return RouteAdvanceOutcome{RouteAdvanceOutcome::Kind::ineligible, 0, {}, std::move(provenance)};
}

std::optional<std::uint32_t> RouteStateV1::rate_limit_failover_target() const {
  const std::vector<std::uint32_t> positions = episode_positions();
  if (positions.empty()) return std::nullopt;
  const std::uint32_t current = snapshot_.route.current_position;
  auto found = std::find(positions.begin(), positions.end(), current);
  const std::size_t i = found == positions.end() ? 0 : static_cast<std::size_t>(found - positions.begin());
  const std::size_t n = positions.size();
  for (std::size_t k = 1; k <= n; ++k) {
    const std::uint32_t candidate = positions[(i + k) % n];
    if (candidate != current && !contains(snapshot_.attempted_positions, candidate) &&
        !contains(rate_limit_sweep_, candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::expected<RouteAdvanceOutcome, RouteStateError> RouteStateV1::record_rate_limit_failure(
    TerminalAttemptProvenance provenance) {
  OW_TRY(check_cursor(provenance));
  if (provenance.origin != core::RouteFailureOrigin::Provider ||
      provenance.recovery != AttemptRecovery::RateLimitedFailover || snapshot_.episode_exhausted) {
    return RouteAdvanceOutcome{RouteAdvanceOutcome::Kind::ineligible, 0, {}, std::move(provenance)};
  }
  const std::uint32_t current = snapshot_.route.current_position;
  const bool appended = !contains(rate_limit_sweep_, current);
  if (appended) rate_limit_sweep_.push_back(current);
  if (auto target = rate_limit_failover_target()) {
    move_cursor(*target, "rate limited: " + provenance.reason);
    return RouteAdvanceOutcome::advanced(*target);
  }
  if (appended) rate_limit_sweep_.pop_back();
  OW_LOG_ERROR(kRouteStateTarget, "rate-limit failover target disappeared between query and record",
               {"position", static_cast<std::uint64_t>(current)});
  return RouteAdvanceOutcome{};
}

bool RouteStateV1::complete_rate_limit_sweep() {
  if (rate_limit_sweep_.empty()) return false;
  const std::vector<std::uint32_t> positions = episode_positions();
  rate_limit_sweep_.clear();
  std::uint32_t next = snapshot_.route.current_position;
  for (std::uint32_t p : positions) {
    if (!contains(snapshot_.attempted_positions, p)) {
      next = p;
      break;
    }
  }
  move_cursor(next, "rate limit sweep complete");
  return true;
}

std::string terminal_failure_reason(const core::ProviderError& error) {
  if (const auto* missing = std::get_if<core::ProviderError::ModelNotFound>(&error.v)) {
    if (missing->detail) return "model not found (" + missing->detail->as_str() + ")";
  }
  return error.display();
}

std::optional<RouteStateV1> replay_route_state(std::span<const core::Message> messages,
                                               const ModelRoutingCatalog& catalog,
                                               const std::optional<RouteStateV1>& fallback) {
  auto is_switch = [](const core::Message& m) {
    return std::holds_alternative<core::Message::ModelSwitch>(m.value) ||
           std::holds_alternative<core::Message::ModelSwitchV1>(m.value) ||
           std::holds_alternative<core::Message::ModelSwitchV2>(m.value);
  };
  std::optional<std::size_t> last_routing;
  std::optional<std::size_t> last_switch;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (std::holds_alternative<core::Message::ModelRoutingV1>(messages[i].value)) last_routing = i;
    if (is_switch(messages[i])) last_switch = i;
  }
  if (last_switch && (!last_routing || *last_switch > *last_routing)) return std::nullopt;

  std::optional<RouteStateV1> replayed;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const auto* routing = std::get_if<core::Message::ModelRoutingV1>(&messages[i].value);
    if (routing == nullptr) continue;
    if (auto state = RouteStateV1::make(routing->snapshot)) {
      replayed = std::move(*state);
      break;
    }
  }
  if (!replayed) {
    if (last_switch) return std::nullopt;
    return fallback;
  }

  const core::SelectionRoutingSnapshotV1& snapshot = replayed->snapshot_ref();
  core::SelectionTargetV1 target = snapshot.route.target;
  std::vector<std::string> selectors;
  if (auto route = catalog.route_for_target(target)) {
    for (const auto& candidate : route->candidates) selectors.push_back(candidate.selector);
  } else {
    target = core::SelectionTargetV1{core::SelectionTargetV1::Concrete{snapshot.current_selector}};
    selectors = {snapshot.current_selector};
  }
  if (!replayed->reconcile(std::move(target), std::move(selectors), catalog.generation())) return std::nullopt;
  return replayed;
}

RouteSlot make_route_slot(std::optional<RouteStateV1> state) {
  return std::make_shared<rt::Locked<std::optional<RouteStateV1>>>(std::move(state));
}

RouteSlotRollback rollback_route_slot(const std::optional<RouteStateV1>& current, const RouteStateV1& written,
                                      const std::optional<RouteStateV1>& previous) {
  if (current && current->snapshot_ref() == written.snapshot_ref()) return RouteSlotRollback{previous, false};
  return RouteSlotRollback{current, true};
}

}  // namespace ow::daemon::model_routing
