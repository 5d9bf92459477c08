// The facet switch transaction: the one way the session's active facet changes. It checks the
// target, resolves what the facet brings (its model pin, the edit format that model needs, the
// permissions to publish), asks for confirmation when the active facet's transition policy says
// so and converts native context the new model cannot continue. Nothing durable or live changes
// before a commit task of its own appends the switch's entries, applies them and publishes; a
// configuration change that removed the target model meanwhile rolls the log and the facet back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/effective_config.hpp"
#include "config/model.hpp"
#include "core/error/tool_error.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/options/request_option_assignments.hpp"
#include "core/message/message.hpp"
#include "core/tool/tool_context.hpp"
#include "core/state/state_delta.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/services/facet_registry.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "telemetry/span.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::facet_switch {

inline constexpr std::string_view kFacetSwitchTarget = "ostrawind_daemon::facet_switch";

struct FacetSwitchError {
  struct DurableStateInconsistent {};
  struct Tool {
    core::ToolError error;
  };
  struct TemplateSkill {
    std::string facet;
    std::string skill;
    std::string reason;   // "unknown", "denied", "disable_model_invocation", "render-failed"
  };
  struct UnresolvedModelPin {
    std::string text;
  };
  struct PortableConversion {
    std::string text;
  };
  struct ConfirmationCancelled {};
  struct ToolExposure {
    std::string text;
  };
  struct ModelAdmission {
    std::string text;
  };
  std::variant<DurableStateInconsistent, Tool, TemplateSkill, UnresolvedModelPin, PortableConversion,
               ConfirmationCancelled, ToolExposure, ModelAdmission>
      v;

  static FacetSwitchError tool(core::ToolError error) { return {Tool{std::move(error)}}; }
  // The error a tool call reports for this failure.
  core::ToolError to_tool_error() &&;
};

// Who asked; reported with the commit's telemetry span.
enum class FacetSwitchTrigger : std::uint8_t {
  manual_route = 0,
  model_tool = 1,
  handoff = 2,
  rewind_restore = 3,
  startup = 4,
  compact_context = 5,
};
std::string_view as_str(FacetSwitchTrigger trigger);

// What a switch works against beyond the facet name: the session's model, options, route,
// configuration and durable-state latch. The handles are the state's own, so the context can
// move into the commit task. A switch started inside a turn asks for a facet commit
// reservation, with the drain generation it read while its turn held the slot.
struct FacetModelSwapContext {
  std::shared_ptr<state::AppState> app;
  bool reservation_requested = false;
  std::uint64_t expected_generation = 0;

  static FacetModelSwapContext from_app_state(std::shared_ptr<state::AppState> app);
  // True when the session has latched `durable_state_inconsistent`.
  bool ensure_session_state_consistent() const;
};

// What the target facet's prompt template brings: the skill reminders it references that the
// conversation does not carry since its last boundary, the deltas of that resolution, and the
// trimmed scratch records of the skills the previous facet's template referenced.
struct FacetTemplateResolution {
  std::vector<core::Message> envelopes;
  std::vector<core::StateDelta> deltas;
  std::vector<core::StateDelta> previous_facet_deltas;
};
std::expected<FacetTemplateResolution, FacetSwitchError> resolve_facet_template(
    const services::FacetDefinition& target, const std::optional<services::FacetDefinition>& previous,
    std::string_view previous_name, std::string_view target_name, const std::vector<core::Message>& conversation,
    const core::PromptId& render_id, const FacetModelSwapContext& context);

// Whether the facet's prompt template resolves, checked as a switch from the facet to itself
// over an empty conversation. An unregistered name is `invalid_input`.
std::expected<void, FacetSwitchError> validate_facet_template_reference(std::string_view name,
                                                                        const services::FacetRegistry& registry,
                                                                        const FacetModelSwapContext& context);

// The index of the first registered candidate whose template resolves. A candidate whose
// template names a skill that fails is passed over with a warning naming `label`; the last
// such failure is returned when none passes, any other failure at once, and `invalid_input`
// when no candidate is registered.
std::expected<std::size_t, FacetSwitchError> select_facet_with_template_fallback_attributed(
    const std::vector<std::string>& candidates, const std::shared_ptr<const services::FacetRegistry>& registry,
    const FacetModelSwapContext& context, std::string_view label);

// What the facet's model pin asks of the model in use.
struct FacetModelSwapPlan {
  model_routing::ConsumerSelection selection;
  std::string from_model_key;
  std::string to_model_key;
  std::optional<core::ReasoningEffort> from_reasoning_effort;
  std::optional<core::ReasoningEffort> to_reasoning_effort;
  core::RequestOptionAssignmentMap to_assignments;
};
// Nothing: the pin leaves model, effort, options and route as they are.
using FacetModelSwapResolution = std::optional<FacetModelSwapPlan>;
std::expected<FacetModelSwapResolution, FacetSwitchError> resolve_facet_model_swap(std::string_view pin,
                                                                                  const FacetModelSwapContext& context);

// A model entry standing in for a key that is no longer configured.
config::ModelConfig plan_stub_model(std::string_view missing_key, std::string_view other_key);

// The configured target after capability downgrade and admission.
struct CommitTargetAdmission {
  struct NotConfigured {};
  struct Refused {
    std::string reason;
  };
  struct Admitted {
    config::ModelConfig target;
    bool eager_fallback = false;   // the downgrade switched native-deferred loading to eager
  };
  std::variant<NotConfigured, Refused, Admitted> v;
};
CommitTargetAdmission resolve_and_admit_commit_target(const config::Config& config, std::string_view model_key);

struct FacetSwitchCall {
  std::string target;
  FacetSwitchTrigger trigger = FacetSwitchTrigger::manual_route;
  core::PromptId prompt_id;
  // Absent: only the facet name, its tools, permissions and hook change.
  std::optional<FacetModelSwapContext> context;
  // The turn's cancellation counter and its value when the call began; absent for callers
  // outside a turn, which only the answer or the shutdown release from a confirmation.
  std::optional<rt::watch::Receiver<std::uint64_t>> cancel;
  std::uint64_t cancel_baseline = 0;
  // The slot a route took before calling; kept until the commit ends.
  std::shared_ptr<session_switch::TurnSlotGuard> held_slot;
  // The span the commit's span is a child of: the turn's, for a switch inside a turn.
  std::optional<telemetry::SpanParent> parent_span;
};

rt::Task<std::expected<void, FacetSwitchError>> perform_facet_switch(std::shared_ptr<state::AppState> app,
                                                                     FacetSwitchCall call);

// Clients that hydrate from the sync projection learn of a switch that no route answered.
rt::Task<void> publish_facet_changed(std::shared_ptr<state::AppState> app, std::string from_facet, std::string to_facet);

// The switcher a turn hands to a tool call ("model_tool") or to its compact-context step
// ("compact_context"): the call's prompt, the turn's cancellation, and a reservation of the
// turn's slot under the drain generation read now.
std::shared_ptr<core::FacetSwitcher> make_facet_switcher(std::shared_ptr<state::AppState> app, core::PromptId prompt_id,
                                                         std::optional<rt::watch::Receiver<std::uint64_t>> turn_cancel,
                                                         FacetSwitchTrigger trigger,
                                                         std::optional<telemetry::SpanParent> parent_span = std::nullopt);
// Lets the session's turns and plan hand-offs switch facets; the daemon's wiring calls it once,
// before the first turn.
void install_facet_switcher(state::AppState& app);

// The plan hand-off's switch: trigger "handoff", no cancellation, a failure as its tool error.
rt::Task<std::expected<void, core::ToolError>> handoff_facet_switch(std::shared_ptr<state::AppState> app,
                                                                    std::string target);

// The commit's telemetry span, also marked by a rewind that restores another facet (which has
// no prompt); a child of `parent` when given, else the root of a trace of its own.
void emit_facet_switch_span(std::string_view session_id, std::string_view from_facet, std::string_view to_facet,
                            FacetSwitchTrigger trigger, const std::optional<core::PromptId>& prompt_id,
                            const std::optional<telemetry::SpanParent>& parent = std::nullopt);

}  // namespace ow::daemon::facet_switch
