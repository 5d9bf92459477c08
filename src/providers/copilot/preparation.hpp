// Turn preparation for a Copilot turn: the request checks, the retained history translated into
// the conversation events a new CLI session imports, the input that starts the inference, the
// tools the session declares, the context-window check, the session's options (`SessionSpec`),
// and the in-memory digests of messages and session configurations. Pure computation: nothing is
// sent, nothing of the provider changes, and every refusal happens before the CLI is touched.
#pragma once

#include "config/model.hpp"
#include "copilot/inference_input.hpp"
#include "copilot/options.hpp"
#include "core/message/message.hpp"
#include "core/options/copilot_selection.hpp"
#include "providers/provider.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ow::providers::copilot {

inline constexpr std::string_view kResultUnavailable = "result unavailable";
inline constexpr std::string_view kImagesWithoutText = "The user attached these images without any text.";
inline constexpr std::string_view kUnserializableToolResult = "[tool result content could not be serialized]";

struct PreparedTurn {
  // Each {"type", "data"}, in the order the session imports them.
  std::vector<boost::json::object> import_events;
  std::uint64_t imported_assistant_messages = 0;
  // None: the turn continues the model's own work (the history ends with its reply or a tool
  // result) without new human input.
  std::optional<ow::copilot::InferenceInput> trigger_input;
  std::vector<ow::copilot::ToolSpec> tools;
  bool offers_tools = false;
};

// Checks the request, translates its history, builds the tool specifications and checks the
// request against the model's context window. Refusals are typed errors with their fixed codes
// ("copilot_selection_requires_reselection", "copilot_tool_result_image_unreplayable",
// "image_requires_vision", "copilot_trigger_input_unavailable", "copilot_context_window_unknown")
// or the pre-send context-too-large error, in that order of checking.
std::expected<PreparedTurn, ProviderError> prepare_turn(const TurnRequest& request);

// A human-side message as the model reads it: a text, an image attachment (blob form), or
// nothing (every other kind, and a local command whose rendering is empty).
using HumanInput = std::variant<std::string, boost::json::object>;
std::optional<HumanInput> human_input(const core::Message& message);
// Whether the kind starts an inference when it trails the history.
bool is_human_side(const core::Message& message);

// {"data": standard base64 with padding, "displayName", "mimeType", "type": "blob"}.
boost::json::object blob_attachment(std::string_view display_name, std::string_view mime_type, std::span<const std::uint8_t> bytes);
// A text as it is, blocks as their compact JSON array (or the fixed unserializable text), an image
// as its text fallback.
std::string tool_result_text(const core::ToolResultContent& content);
// [tool-use id, error flag, tool_result_text of the content].
boost::json::value tool_result_value(const core::ToolResult& result);
// The text blocks of an assistant message joined by a blank line.
std::string assistant_text(const core::Message::Assistant& message);

// The tool specifications a session offers: none without definitions, with the "none" tool
// choice or with tool loading switched off; otherwise the definitions (object schemas kept, any
// other schema replaced by the empty object schema), then the deferred entries, first name kept.
std::vector<ow::copilot::ToolSpec> tool_specifications(const TurnRequest& request);
// Refuses a request whose estimate exceeds the effective input limit, or a model without a
// context window (0 counts as none).
std::expected<void, ProviderError> check_context_window(const TurnRequest& request);

// The effort a session runs with, from the requested one and the model's capability; an absent
// capability is treated as a model without reasoning.
std::optional<std::string> session_reasoning_effort(const std::optional<core::ReasoningEffort>& requested,
                                                    const std::optional<config::ModelReasoningCapability>& capability);
// The session of a verified turn: the binding's upstream model and tier, the request's system
// prompt and effort, the prepared tools and the private working directory.
ow::copilot::SessionSpec session_spec(const TurnRequest& request, const core::CopilotSelectionV1& selection,
                                      std::vector<ow::copilot::ToolSpec> tools, std::string working_directory);

// SipHash-1-3 with zero keys over the compact JSON text's byte length (8 bytes, little-endian)
// and then its bytes. In memory only: the values are never stored or sent.
std::uint64_t json_digest(const boost::json::value& value);
// The digest a live conversation compares message by message.
std::uint64_t history_digest(const core::Message& message);
// The digest of what a session was configured with: system prompt, tools, tier, effort,
// working directory and the bring-your-own-key provider.
std::uint64_t config_digest(const ow::copilot::SessionSpec& spec);

}  // namespace ow::providers::copilot
