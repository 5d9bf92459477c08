#include "providers/anthropic/diagnostics.hpp"

#include <algorithm>
#include <limits>

#include "base/record/api.hpp"
#include "core/options/text_quote.hpp"
#include "providers/body_sizes.hpp"
#include "providers/bounds.hpp"

namespace ow::providers::anthropic {

namespace {

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return saturating_add(a, b); }

std::uint64_t result_text_bytes(const AnthropicToolResultBody& body) {
  if (const auto* text = std::get_if<std::string>(&body.v)) return text->size();
  std::uint64_t n = 0;
  for (const auto& part : std::get<std::vector<AnthropicBlock>>(body.v))
    if (const auto* t = std::get_if<block::Text>(&part.v)) n = add(n, t->text.size());
  return n;
}

}  // namespace

ProviderRequestDiagnostics messages_request_diagnostics(std::string provider_family, const MessagesRequest& request) {
  ProviderRequestDiagnostics d;
  d.provider_family = std::move(provider_family);
  record_whole_body(d, request);

  std::vector<std::uint64_t> message_lengths;
  std::uint64_t reasoning = 0, calls = 0, outputs = 0, output_text = 0, encrypted = 0;
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const AnthropicMessage& message = request.messages[i];
    const std::uint64_t length = json_size(message).value_or(0);
    message_lengths.push_back(length);
    std::uint64_t message_encrypted = 0;
    for (const auto& b : message.content) {
      if (std::holds_alternative<block::ToolUse>(b.v)) {
        calls = add(calls, 1);
      } else if (const auto* result = std::get_if<block::ToolResult>(&b.v)) {
        outputs = add(outputs, 1);
        output_text = add(output_text, result_text_bytes(*result->content));
      } else if (std::holds_alternative<block::Thinking>(b.v)) {
        reasoning = add(reasoning, 1);
      } else if (const auto* redacted = std::get_if<block::RedactedThinking>(&b.v)) {
        reasoning = add(reasoning, 1);
        message_encrypted = add(message_encrypted, redacted->data.size());
      }
    }
    encrypted = add(encrypted, message_encrypted);
    d.provider_input_shapes.push_back(ProviderInputShape{i, "message", message.role, length, message.content.size(),
                                                         message_encrypted, std::nullopt});
  }
  d.input_serialized_bytes = array_bytes(message_lengths);
  d.input_item_count = request.messages.size();
  d.message_item_count = request.messages.size();
  if (!message_lengths.empty()) d.largest_input_item_serialized_bytes = *std::max_element(message_lengths.begin(), message_lengths.end());

  if (request.tools) {
    std::vector<std::uint64_t> tool_lengths;
    for (std::size_t i = 0; i < request.tools->size(); ++i) {
      const AnthropicTool& tool = (*request.tools)[i];
      const std::uint64_t length = json_size(tool).value_or(0);
      tool_lengths.push_back(length);
      d.tool_schema_shapes.push_back(
          ToolSchemaShape{i, tool.name, tool.defer_loading.value_or(false) ? "deferred_function" : "function", length});
    }
    d.tools_serialized_bytes = array_bytes(tool_lengths);
    d.tool_schema_count = tool_lengths.size();
    if (!tool_lengths.empty()) d.largest_tool_schema_serialized_bytes = *std::max_element(tool_lengths.begin(), tool_lengths.end());
  }
  if (request.system) d.instructions_bytes = json_size(*request.system);

  d.reasoning_item_count = reasoning;
  d.function_call_item_count = calls;
  d.function_call_output_item_count = outputs;
  d.function_call_output_text_bytes = output_text;
  d.encrypted_content_bytes = encrypted;
  d.omitted_component_count = static_cast<std::uint64_t>(!request.stop_sequences.empty()) + request.thinking.has_value() +
                              request.output_config.has_value() + request.tool_choice.has_value();
  return d;
}

}  // namespace ow::providers::anthropic
