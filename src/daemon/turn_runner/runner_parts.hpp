// The parts of a TurnRunner, one record per owning subsystem, each in its own header: a
// subsystem adds fields to its own record only; the runner itself (turn_runner.hpp) never
// changes shape. This header holds the parts the runner's construction owns.
//
//   identity   the turn's identity (runner construction)
//   model      model, provider and route of the turn (runner construction, model routing)
//   session    handles shared with the application state (application state)
//   health     provider health and liveness records (provider health)
//   signals    watch receivers subscribed at construction (runner construction)
//   entry      turn entry and lifecycle: admission, confirmation, outcome intent
//   attempt    provider attempt and stream reading: cache fingerprint, last usage
//   loop       turn iteration loop: collected items, the per-turn flags
//   tools      tool-call execution and the batch driver: job snapshot sink, tool-name prefix
//   permissions the per-call permission gate: prompt scope, classifier denials
//   emitter    turn emitter and persistence: the conversation copy the turn writes
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/options/request_option_assignments.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/cache_tracking/cache_tracking.hpp"
#include "daemon/model_options/provider_types.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/provider_health/backoff_projection.hpp"
#include "daemon/provider_health/classifier_breaker.hpp"
#include "daemon/provider_health/flex_breaker.hpp"
#include "daemon/provider_health/provider_cooldowns.hpp"
#include "daemon/provider_health/served_model.hpp"
#include "daemon/provider_health/stream_liveness.hpp"
#include "rt/clock.hpp"
#include "rt/locked.hpp"
#include "rt/watch.hpp"

namespace ow::providers {
class Provider;
}

namespace ow::daemon::state {
class AppState;
}

namespace ow::config {
class Environment;
}

namespace ow::daemon::agent_loop {
class IterationPhases;
}

namespace ow::daemon::agent_loop::turn_runner_impl {
class TitleInferenceBreaker;
}

namespace ow::daemon::agent_loop::safe_points {
struct ParentStateSink;
struct SafePointServices;
}

namespace ow::core {
struct DurableSessionState;
struct SessionShellEnv;
}

namespace ow::daemon::services {
class TodoStorage;
}

namespace ow::daemon::turn_runner {

// Defined by the sub-agent runtime; absent in main-session runners.
struct SubagentRuntimeContext;

struct TurnIdentity {
  core::PromptId prompt_id;
  std::optional<std::string> subagent_handle;   // absent for the main session
  std::optional<std::string> agent_name;
  core::SessionId session_id;
  std::filesystem::path project_dir;
  std::filesystem::path sessions_root;
  std::optional<std::string> invocation_label;
  std::uint64_t invocation_value = 0;
  std::pair<std::string, std::vector<std::string>> client_context;   // harness type, orchestrators
  // A sub-agent's own iteration limit, below the environment override.
  std::optional<std::uint32_t> max_tool_turns;
  // A structured sub-agent must end through this tool.
  std::optional<std::string> required_exit_tool;
};

struct TurnModel {
  config::ModelConfig model;
  std::optional<core::ReasoningEffort> reasoning_effort;
  std::optional<model_routing::RouteStateV1> route_state;   // the session's route at construction
  std::optional<core::RequestOptionAssignmentMap> route_turn_options;
  std::shared_ptr<providers::Provider> provider;
  model_options::AccountingFamily accounting_family = model_options::AccountingFamily::InputIncludesCache;
  bool input_includes_cache() const { return accounting_family == model_options::AccountingFamily::InputIncludesCache; }
};

struct SessionHandles {
  std::shared_ptr<state::AppState> app;   // main session only
  std::shared_ptr<SubagentRuntimeContext> subagent_context;   // sub-agents only
  std::shared_ptr<const config::EffectiveConfig> config;      // the snapshot taken at construction
  model_routing::RouteSlot model_route;                        // the shared route slot; null without a route
  // What the loop's knobs read; null: the process environment.
  std::shared_ptr<const config::Environment> environment;
  // The session's title inference breaker; null: nothing to infer.
  std::shared_ptr<agent_loop::turn_runner_impl::TitleInferenceBreaker> title_inference_breaker;
  // Request assembly to completion of every iteration; null: phases that end the turn with an error.
  std::shared_ptr<agent_loop::IterationPhases> phases;
  // What a runner's tool state deltas change when they are not the application state's
  // (sub-agents): its own session state and shell environment; null: the application state's.
  std::shared_ptr<rt::Locked<core::DurableSessionState>> session_state;
  std::shared_ptr<rt::Locked<core::SessionShellEnv>> shell_env;
  // A sub-agent without an application state: the parent's side of the state sink, the sender
  // that reaches the parent's clients, and the todo store its deletions finalise.
  std::shared_ptr<agent_loop::safe_points::ParentStateSink> parent_state_sink;
  std::optional<dispatch::ScopedEventSender> parent_event_sender;
  std::shared_ptr<services::TodoStorage> local_todo_storage;
  // A sub-agent's message inbox: the parent's messages wait here for the next loop top; null:
  // the runner takes no messages.
  std::shared_ptr<rt::Locked<std::deque<std::string>>> parent_inbox;
  // The services the safe points take in queued input and goal controls with; null: the
  // defaults of safe_point_services.hpp.
  std::shared_ptr<agent_loop::safe_points::SafePointServices> safe_point_services;
};

struct ProviderHealthHandles {
  std::shared_ptr<provider_health::ProviderCooldowns> provider_cooldowns;
  provider_health::ActiveCooldownSlot active_cooldown;
  std::shared_ptr<rt::Locked<provider_health::FlexCircuitBreaker>> flex_breaker;
  std::shared_ptr<rt::Locked<provider_health::ClassifierBreaker>> classifier_breaker;
  provider_health::ServedModelSlot served_model;
  std::shared_ptr<rt::Locked<provider_health::ActiveBackoffProjection>> backoff_projection;
  provider_health::LivenessSlot provider_stream_liveness;
  provider_health::SessionActivitySlot session_activity;
  std::shared_ptr<rt::Locked<cache_tracking::CacheHitState>> cache_hit_state;
};

struct TurnSignals {
  std::optional<rt::watch::Receiver<bool>> shutdown;
  std::optional<rt::watch::Receiver<std::uint64_t>> turn_cancel;
  // Raised by a client asking to move the executing tool call to the background.
  std::optional<rt::watch::Receiver<std::uint64_t>> background_request;
};

}  // namespace ow::daemon::turn_runner
