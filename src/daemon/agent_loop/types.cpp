#include "daemon/agent_loop/types.hpp"

#include "core/options/text_quote.hpp"

namespace ow::daemon::agent_loop {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string HarnessExhaustionReason::display() const {
  using std::to_string;
  return std::visit(
      Overload{
          [](const ReasoningLoop& r) {
            return "reasoning loop exhausted after " + to_string(r.interrupts_used) + " interrupts at " +
                   to_string(r.consecutive_blocks) + " consecutive blocks";
          },
          [](const EmptyResponse& r) { return "empty response exhausted after " + to_string(r.attempts) + " attempts"; },
          [](const ReasoningOnly& r) {
            return "reasoning-only response exhausted after " + to_string(r.attempts) + " attempts";
          },
          [](const StructuredExitDisobedience& r) {
            return "structured exit disobedience exhausted after " + to_string(r.retries) +
                   " retries without a valid exit";
          },
          [](const PersistentHistoryCorruption& r) {
            return "persistent history corruption (recurring tool_use IDs: " + core::debug_quote_list(r.recurring_ids) +
                   ")";
          },
          [](const BudgetWithoutExitTool& r) {
            return "ended without exit_tool after iteration budget " + to_string(r.max_turns) +
                   " \u2014 fallback text attached";
          },
      },
      value);
}

TurnError TurnError::provider(core::ProviderError error) { return {Provider{std::move(error)}}; }

TurnError TurnError::event_dispatch_failed() { return {Dispatch{}}; }

TurnError TurnError::shutdown() { return {Shutdown{}}; }

TurnError TurnError::harness_exhausted(HarnessExhaustionReason reason) { return {HarnessExhausted{std::move(reason)}}; }

std::string TurnError::display() const {
  return std::visit(Overload{
                        [](const Provider& p) { return "provider error: " + p.error.display(); },
                        [](const Dispatch&) { return std::string("event dispatch failed"); },
                        [](const Shutdown&) { return std::string("daemon shutdown interrupted turn"); },
                        [](const HarnessExhausted& h) { return "harness exhausted: " + h.reason.display(); },
                    },
                    value);
}

}  // namespace ow::daemon::agent_loop
