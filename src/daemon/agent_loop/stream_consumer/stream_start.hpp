// A provider request that failed before its first response byte (or outlived the entry
// deadline): logged and recorded, then retried after a back-off wait when the retry rules
// grant one, else handed on as a terminal attempt. The recoveries that convert native
// context, compact, switch a forced tool choice to its reminder or rebuild the provider are
// not part of this build: such failures take the same road as any other.
#pragma once

#include <memory>
#include <variant>

#include "config/daemon.hpp"
#include "daemon/agent_loop/retry.hpp"
#include "daemon/agent_loop/stream_consumer/stream_types.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

struct StreamStartDisposition {
  struct Retry {};
  struct Finish {
    TurnResult result;
  };
  struct SwitchCandidate {
    TerminalAttempt attempt;
  };
  std::variant<Retry, Finish, SwitchCandidate> value;
};

// What the failed attempt lends the handler; the pointers outlive the call.
struct StreamStartFailureContext {
  rt::Instant attempt_start{};
  RetryVetoPolicy veto;
  config::RetryConfig retry_config;
  StreamRetryState* retry = nullptr;
  TurnRandom* random = nullptr;
};

// Retry leaves the iteration counter one lower; Finish carries the cancelled or shut-down turn.
rt::Task<StreamStartDisposition> handle_stream_start_error(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                           core::ProviderError error, StreamStartFailureContext context);

}  // namespace ow::daemon::agent_loop
