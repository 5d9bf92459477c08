// The typed answers of hook handlers: each event's output record, read from a handler's
// standard output or built from its exit status, and the operations the hook points read.
// An output is held as its JSON object, written with "outcome" first and then the variant's
// fields in declaration order; absent optional fields are not written.
#pragma once

#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/event/daemon_event.hpp"

namespace ow::daemon::hooks {

// Whether `event` is one of the built-in events whose output records are known here.
bool has_output_record(std::string_view event);

// Only space, tab, line feed, form feed and carriage return (an empty text included).
bool is_blank_stdout(std::string_view bytes);

// The compact JSON of the named built-in event's error output carrying `message`, or the text
// "unknown hook event '{}'" for a name that is not built in.
std::expected<std::string, std::string> builtin_error_output(std::string_view event, std::string_view message);
// Whether `bytes` are one complete JSON document that reads as the named built-in event's
// output; false for a name that is not built in.
bool builtin_event_output_is_valid(std::string_view event, std::string_view bytes);

// The JSON Schema of the event's output record, without the document members ("$schema",
// "title"): a "oneOf" of one closed object schema per variant, in variant order.
boost::json::object output_schema(std::string_view event);
// Whether the event answers with the shared output of the fire-and-forget events.
bool answers_side_effect_output(std::string_view event);

// The first variant of the event's record with every optional member absent.
boost::json::object default_output(std::string_view event);
// The "error" variant carrying `message`.
boost::json::object from_error_message(std::string_view event, std::string_view message);
// Reads `bytes` as one JSON document of the event's output record; the normalised output or
// the reader's error text.
std::optional<boost::json::object> read_output(std::string_view event, std::string_view bytes, std::string* error);
// Exit status 0: blank output gives the default, otherwise the record or an error output
// "malformed typed hook stdout: {}".
boost::json::object parse_stdout(std::string_view event, std::string_view bytes);
// As parse_stdout without the blank rule, with "malformed typed wasm hook output: {}".
boost::json::object parse_wasm_output(std::string_view event, std::string_view bytes);
// Exit status 2, by the event's exit-2 rule.
boost::json::object from_exit2(std::string_view event, std::string_view stdout_bytes, std::string_view stderr_text);

core::HookOutcome hook_outcome(std::string_view event, const boost::json::object& output);
// "Allowed", "Blocked", "Suppressed" or "Error".
std::string_view outcome_name(core::HookOutcome outcome);

std::optional<std::string> additional_context(std::string_view event, const boost::json::object& output);
// The "message" of an error output.
std::optional<std::string> error_message(const boost::json::object& output);
// pre_tool_use: for "deny" its "reason", else its "stdout", else the empty text.
std::optional<std::string> denial_reason(const boost::json::object& output);
// pre_model_turn "retry" and stop "continue": "stdout" when non-empty, else "reason" when
// non-empty (no trimming).
std::optional<std::string> injection_text(const boost::json::object& output);
// pre_user_prompt "reject" with a non-blank "reason": that reason, untrimmed.
std::optional<std::string> rejection_reason(const boost::json::object& output);
// The "reason" of a "suppress", "cancel", "retry" or "continue".
std::optional<std::string> suppression_reason(const boost::json::object& output);

}  // namespace ow::daemon::hooks
