// A provider request that failed before its first response byte (or outlived the entry
// deadline): logged and recorded; a main session's context-too-large answer compacts once and
// retries; a provider that asks for portable context has the main session's native context
// converted (forced) and the request retried; a rejected credential has the provider rebuilt
// from the configuration on disk once per turn and the request retried on it; a forced tool
// choice refused with an HTTP 400 switches the turn to the reminder path once; otherwise
// retried after a back-off wait when the retry rules grant one, else handed on as a terminal
// attempt.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "config/daemon.hpp"
#include "daemon/agent_loop/retry.hpp"
#include "daemon/agent_loop/stream_consumer/stream_types.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop {

struct ProviderRebuildHooks;   // auth_recovery.hpp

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

// Where a context-too-large answer's recovery left the attempt.
enum class CapacityRecoveryStep {
  not_applicable,    // another error, a sub-agent, no recovery lent, or none ran yet this arming
  no_app_state,      // a main session without application state compacts nothing
  failed_to_start,   // the compaction ran and did not complete
  spent,             // this turn's recovery already ran: give up with `give_up_error`
  retry,             // compacted: the request goes again, the iteration given back
};
struct CapacityRecoveryTexts {
  std::string_view attempting;
  std::string_view rearmed;
};
inline constexpr CapacityRecoveryTexts kStreamStartCapacityTexts{
    "ContextTooLarge at stream_start \u2014 attempting compaction recovery",
    "stream-start capacity compaction re-armed after calibrated estimate fell below admission"};
inline constexpr CapacityRecoveryTexts kMidStreamCapacityTexts{
    "ContextTooLarge at stream_chunk with zero accepted output \u2014 attempting compaction recovery",
    "mid-stream capacity compaction re-armed after calibrated estimate fell below admission"};

// One compaction per arming for a main session's context-too-large answer; a re-arm after it
// (the calibrated estimate under the admission threshold, the stream budget not spent) makes
// the next such answer compact again.
rt::Task<CapacityRecoveryStep> run_stream_capacity_recovery(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                            const core::ProviderError& error, StreamRetryState* retry,
                                                            const StreamCapacityRecovery& capacity,
                                                            CapacityRecoveryTexts texts);

inline constexpr std::string_view kStreamStartBackstopText =
    "zero-output forced tool_choice submission rejected with HTTP 400; switching to reminder path";
inline constexpr std::string_view kMidStreamBackstopText =
    "zero-output forced tool_choice submission rejected with HTTP 400 at stream_chunk; switching to reminder path";

// A request that forced one tool and was refused with an HTTP 400 before any output: once per
// turn the latch is set and the iteration given back, so that the retried request asks for the
// tool with a reminder instead. True when it did; the caller then retries.
bool take_forced_tool_choice_backstop(const turn_runner::TurnRunner& runner, const core::ProviderError& error,
                                      StreamRetryState* retry, std::string_view target, std::string_view phase,
                                      std::string_view message);

// A forced portable conversion of the runner's native context, lent by the attempt.
struct PortableConversionRecovery {
  enum class Kind : std::uint8_t { converted, not_needed, failed };
  Kind kind = Kind::not_needed;
  std::string code;      // failed
  std::string message;   // failed
};
using ForcedPortableConversion = std::function<rt::Task<PortableConversionRecovery>()>;

// What the failed attempt lends the handler; the pointers outlive the call.
struct StreamStartFailureContext {
  rt::Instant attempt_start{};
  RetryVetoPolicy veto;
  config::RetryConfig retry_config;
  StreamRetryState* retry = nullptr;
  TurnRandom* random = nullptr;
  StreamCapacityRecovery capacity;
  // None: a refusal that asks for portable context ends the turn. After a conversion it has
  // also reset the turn's reasoning-loop checkpoint, so that no retry rewinds past it.
  ForcedPortableConversion portable;
  // Null: the provider rebuild of an authentication failure reads the configuration on disk.
  std::shared_ptr<const ProviderRebuildHooks> rebuild_hooks;
};

// Retry leaves the iteration counter one lower; Finish carries the cancelled or shut-down turn.
rt::Task<StreamStartDisposition> handle_stream_start_error(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                           core::ProviderError error, StreamStartFailureContext context);

}  // namespace ow::daemon::agent_loop
