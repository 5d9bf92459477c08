// The switch as turns and the plan hand-off reach it: the switcher a turn hands to a tool call or
// to its compact-context step, and the hand-off's entry, both announced to the sync projection.
#include "daemon/session_switch/facet_switch.hpp"

#include <utility>

#include "core/tool/facet_switch_outcome.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/facet_switcher_factory.hpp"

namespace ow::daemon::facet_switch {

namespace {

class FacetSwitcherImpl final : public core::FacetSwitcher {
 public:
  FacetSwitcherImpl(std::shared_ptr<state::AppState> app, core::PromptId prompt_id,
                    std::optional<rt::watch::Receiver<std::uint64_t>> turn_cancel, FacetSwitchTrigger trigger,
                    std::optional<telemetry::SpanParent> parent_span)
      : app_(std::move(app)),
        prompt_id_(prompt_id),
        turn_cancel_(std::move(turn_cancel)),
        cancel_baseline_(turn_cancel_ ? turn_cancel_->borrow() : 0),
        trigger_(trigger),
        parent_span_(parent_span),
        context_(FacetModelSwapContext::from_app_state(app_)) {
    context_.reservation_requested = true;
    context_.expected_generation = session_switch::FacetCommitReservation::generation(*app_);
  }

  rt::Task<core::FacetSwitchOutcome> switch_facet(std::string facet) override {
    FacetSwitchCall call;
    call.target = std::move(facet);
    call.trigger = trigger_;
    call.prompt_id = prompt_id_;
    call.context = context_;
    call.cancel = turn_cancel_;
    call.cancel_baseline = cancel_baseline_;
    call.parent_span = parent_span_;
    const std::string from_facet = app_->session.active_facet.get();
    std::string to_facet = call.target;
    auto switched = co_await perform_facet_switch(app_, std::move(call));
    if (!switched) {
      const bool cancelled = std::holds_alternative<FacetSwitchError::ConfirmationCancelled>(switched.error().v);
      std::optional<std::string> pin;
      if (const auto* unresolved = std::get_if<FacetSwitchError::UnresolvedModelPin>(&switched.error().v))
        pin = unresolved->text;
      co_return core::FacetSwitchOutcome{std::unexpected(std::move(switched.error()).to_tool_error()), cancelled,
                                         std::move(pin)};
    }
    co_await publish_facet_changed(app_, from_facet, std::move(to_facet));
    co_return core::FacetSwitchOutcome{{}, false, std::nullopt};
  }

 private:
  std::shared_ptr<state::AppState> app_;
  core::PromptId prompt_id_;
  std::optional<rt::watch::Receiver<std::uint64_t>> turn_cancel_;
  std::uint64_t cancel_baseline_;
  FacetSwitchTrigger trigger_;
  std::optional<telemetry::SpanParent> parent_span_;
  FacetModelSwapContext context_;
};

std::shared_ptr<core::FacetSwitcher> switcher_for_turn(turn_runner::FacetSwitcherRequest request) {
  const FacetSwitchTrigger trigger = request.caller == turn_runner::FacetSwitcherCaller::compact_context
                                         ? FacetSwitchTrigger::compact_context
                                         : FacetSwitchTrigger::model_tool;
  return make_facet_switcher(std::move(request.app), request.prompt_id, std::move(request.turn_cancel), trigger,
                             request.parent_span);
}

}  // namespace

rt::Task<void> publish_facet_changed(std::shared_ptr<state::AppState> app, std::string from_facet, std::string to_facet) {
  core::SyncRecordKindV1 changed{core::SyncRecordKindV1::FacetChanged{std::move(from_facet), std::move(to_facet)}};
  (void)co_await app->publish_sync_record_logged(std::move(changed));
}

std::shared_ptr<core::FacetSwitcher> make_facet_switcher(std::shared_ptr<state::AppState> app, core::PromptId prompt_id,
                                                         std::optional<rt::watch::Receiver<std::uint64_t>> turn_cancel,
                                                         FacetSwitchTrigger trigger,
                                                         std::optional<telemetry::SpanParent> parent_span) {
  return std::make_shared<FacetSwitcherImpl>(std::move(app), prompt_id, std::move(turn_cancel), trigger, parent_span);
}

namespace {

// The hand-off's switch, announced to clients that hydrate from the sync projection.
rt::Task<std::expected<void, core::ToolError>> announced_handoff_switch(std::shared_ptr<state::AppState> app,
                                                                        std::string target) {
  const std::string from_facet = app->session.active_facet.get();
  std::string to_facet = target;
  auto switched = co_await handoff_facet_switch(app, std::move(target));
  if (switched) co_await publish_facet_changed(app, from_facet, std::move(to_facet));
  co_return switched;
}

}  // namespace

void install_facet_switcher(state::AppState& app) {
  app.services.facet_switcher_factory = state::FacetSwitcherFactory{&switcher_for_turn, &announced_handoff_switch};
}

rt::Task<std::expected<void, core::ToolError>> handoff_facet_switch(std::shared_ptr<state::AppState> app,
                                                                    std::string target) {
  FacetSwitchCall call;
  call.target = std::move(target);
  call.trigger = FacetSwitchTrigger::handoff;
  call.prompt_id = core::PromptId::new_v7();
  call.context = FacetModelSwapContext::from_app_state(app);
  auto switched = co_await perform_facet_switch(app, std::move(call));
  if (!switched) co_return std::unexpected(std::move(switched.error()).to_tool_error());
  co_return std::expected<void, core::ToolError>();
}

}  // namespace ow::daemon::facet_switch
