// The `chat` span of one provider attempt: opened before the request goes out, its outcome
// fields recorded on the path the attempt takes, handed to the runner's span exporter when the
// attempt is over.
#pragma once

#include <string_view>

#include "core/error/provider_error.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop {

turn_runner::TurnSpanRecord open_chat_span(const turn_runner::TurnRunner& runner);
// "rate_limit", "timeout", "transport_error" or "provider_error".
std::string_view span_error_type(const core::ProviderError& error);
void record_span_error(turn_runner::TurnSpanRecord& span, std::string_view error_type);
inline void record_span_error(turn_runner::TurnSpanRecord& span, const core::ProviderError& error) {
  record_span_error(span, span_error_type(error));
}
void close_chat_span(const turn_runner::TurnRunner& runner, turn_runner::TurnSpanRecord span);

}  // namespace ow::daemon::agent_loop
