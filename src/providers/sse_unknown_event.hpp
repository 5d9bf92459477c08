// The process-wide memory of server-sent event types a reader did not know: one set of
// (provider, model, event type) triples behind one mutex, held for one insertion. The readers log
// an unknown type with its raw data the first time only.
#pragma once

#include <string_view>

namespace ow::providers::sse_unknown_event {

inline constexpr std::string_view kLogTarget = "ostrawind_providers::sse_unknown_event";

// Inserts the triple; true when it was already there.
bool record(std::string_view provider, std::string_view model, std::string_view event_type);

// The Messages reader's note: the event type is the `delta` object's `type`, else the top-level
// `type` (each only when a string of 1 to 128 bytes), else `fallback_name`.
void log_anthropic_unknown_event(std::string_view provider, std::string_view model, std::string_view data,
                                 std::string_view fallback_name);

}  // namespace ow::providers::sse_unknown_event
