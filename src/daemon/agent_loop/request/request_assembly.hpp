// Request assembly, once per iteration: from the durable state the earlier steps of the same
// iteration left, the skeleton of the provider request (provider-bound history, thread
// identity, model, selection and options), the tool definitions the active facet exposes and
// the inputs of the system-prompt template. It ends the turn on a failed native conversion, on
// persistent history corruption (the watchdog's circuit breaker) and on an active facet that
// is no longer registered.
//
// The conversation lock is taken once, for the thread identity, the provider-bound copy and
// the native continuation record together, and released before the watchdog runs and before
// any tool definition is awaited. The session state, the active facet and the conversation are
// each locked alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/state/durable_state.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/agent_loop/request/native_context.hpp"
#include "daemon/agent_loop/request/request_shaping.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/turn_loop/turn_invocation.hpp"
#include "daemon/tool_registry/ledger/exposure_ledger.hpp"

namespace ow::daemon::agent_loop::request {

inline constexpr std::string_view kMainPromptCacheContext = "main";

// What one iteration assembled; dropped at the end of the iteration, at a restart and at
// every exit.
struct AssembledRequest {
  std::string prompt_cache_context;
  provider_history::ProviderThreadEpoch thread;
  std::string conversation_id;
  provider_history::ToolBatchRepairReport repair;
  tool_registry::ExposureTraceSnapshot exposure;
  std::string active_facet;
  services::FacetDefinition facet;
  // The snapshots in use: the overhead key compares them by identity.
  std::shared_ptr<const services::FacetRegistry> facet_registry;
  std::shared_ptr<const core::ToolMap> tool_registry;
  core::DurableSessionState session_state;
  std::vector<std::string> extra_tools;
  std::vector<std::string> extra_undeferred_tools;
  tool_registry::ToolDefinitionMap definitions;
  core::RequestOptionAssignmentMap option_assignments;
  providers::TurnRequest request;
  ShapingTemplateInputs template_inputs;
};

// The step's exits publish model_error first; only the watchdog's reports a failed publication.
rt::Task<PhaseResult> assemble_request(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame);
// The same with the given native-context services.
rt::Task<PhaseResult> assemble_request(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                       NativeContextServices services);

// The assembly itself, after the native conversion: Continue with the request in `frame`.
rt::Task<PhaseResult> assemble_iteration_request(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame);

// The compatibility record of the native context a request replays, which an account-bound
// provider re-checks. Walking back from the newest entry: a context clearing, fencepost or
// portable transition ends the walk with none; the first native boundary with a continuation
// gives its record.
std::optional<boost::json::value> native_compatibility_record(std::span<const core::Message> history);

// "turn aborted: persistent history corruption detected (watchdog circuit breaker; recurring
// IDs: [...])"
std::string watchdog_abort_message(std::span<const std::string> recurring_ids);

// The newest user prompt of a provider-bound history.
std::optional<std::string> latest_user_prompt(std::span<const core::Message> history);

}  // namespace ow::daemon::agent_loop::request
