// Small pieces the preamble, finalization and completion share: the transport error of a
// failed step, the best-effort model_error and its end of the turn, loop controls, and
// system reminders.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/message/message.hpp"
#include "core/message/system_reminder.hpp"
#include "daemon/agent_loop/system_reminders.hpp"
#include "daemon/agent_loop/turn_loop/iteration_phases.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::response_support {

// Transport, kind other, no source detail.
core::ProviderError transport_other(std::string message);
// Other, with a code.
core::ProviderError other_error(std::string code, std::string message);

// Publishes model_error; a failed send is dropped.
rt::Task<void> emit_model_error(std::shared_ptr<turn_runner::TurnRunner> runner, core::ProviderError error);
// model_error (best effort), then Return with model_error_result of the error.
rt::Task<PhaseResult> end_with_model_error(std::shared_ptr<turn_runner::TurnRunner> runner, core::ProviderError error);

inline PhaseResult go_on() { return LoopControl{LoopControl::Continue{}}; }
inline PhaseResult restart() { return LoopControl{LoopControl::Restart{}}; }
inline PhaseResult finish(TurnResult result) { return LoopControl{LoopControl::Return{std::move(result)}}; }
inline PhaseResult fail(TurnError error) { return PhaseResult(std::unexpect, std::move(error)); }
inline TurnResult completed() { return TurnResult(TurnSuccess{false}); }

using agent_loop::system_reminder;

}  // namespace ow::daemon::agent_loop::response_support
