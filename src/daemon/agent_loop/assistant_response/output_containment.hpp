// Output-loop containment: a model that keeps producing the same output is told, mildly and
// then firmly, to change its approach; the third time the turn ends with a model error. The
// repeat decision is the retry state's (note_containment_assistant_message).
#pragma once

#include <memory>
#include <optional>

#include "core/message/message.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/agent_loop/stream_retry_state.hpp"

namespace ow::daemon::agent_loop::assistant_response {

// Level 1 "output_loop_mild", level 2 "output_loop_strong".
core::Message output_loop_reminder(std::uint8_t level);

// None: nothing to do. Else Restart (a reminder went out), Return (given up) or an error.
rt::Task<std::optional<PhaseResult>> apply_output_loop_containment(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                   StreamRetryState* retry, bool containment_note);

// The give-up ending shared with the markup bounce: notification, model_error, usage, Return.
rt::Task<PhaseResult> give_up_with_model_error(std::shared_ptr<turn_runner::TurnRunner> runner, std::string text,
                                               std::string label, core::ProviderError error,
                                               bool model_error_before_notification);

}  // namespace ow::daemon::agent_loop::assistant_response
