#include "providers/openai_responses/request.hpp"

#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "providers/bounds.hpp"
#include "providers/history_text.hpp"

namespace ow::providers::openai_responses {

namespace {

using M = core::Message;

MessageItem text_message(std::string role, ContentPart part) {
  return MessageItem{"message", std::move(role), {std::move(part)}};
}

std::string data_url(std::string_view media_type, const std::vector<std::uint8_t>& data) {
  std::string url = "data:";
  url.append(media_type).append(";base64,").append(base::base64_encode(data));
  return url;
}

ContentPart image_part(std::string_view media_type, const std::vector<std::uint8_t>& data) {
  return ContentPart{ContentPart::InputImage{data_url(media_type, data), "auto"}};
}

void lower_assistant(const M::Assistant& m, std::vector<InputItem>& out) {
  std::vector<ContentPart> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back(InputItem{MessageItem{"message", "assistant", std::move(pending)}});
    pending.clear();
  };
  for (const auto& block : m.blocks) {
    if (const auto* text = std::get_if<core::ContentBlock::Text>(&block.value)) {
      pending.push_back(ContentPart{ContentPart::OutputText{text->text}});
    } else if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) {
      flush();
      auto arguments = rl::try_to_json(use->input);
      out.push_back(InputItem{FunctionCallItem{"function_call", use->id, use->name,
                                               arguments ? std::move(*arguments) : std::string("null")}});
    } else if (const auto* opaque = std::get_if<core::ContentBlock::OpenAiReasoningOpaque>(&block.value)) {
      if (opaque->id.empty() || opaque->data.empty()) continue;
      flush();
      out.push_back(InputItem{ReasoningItem{"reasoning", opaque->id, opaque->data, {}}});
    }
  }
  flush();
}

OpenAiFunctionCallOutputBody tool_output(const core::ToolResultContent& content) {
  if (const auto* text = std::get_if<core::ToolResultContent::kText>(&content.value))
    return OpenAiFunctionCallOutputBody{*text};
  if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content.value)) {
    if (blocks->size() == 1)
      if (const auto* only = std::get_if<core::ContentBlock::Text>(&blocks->front().value))
        return OpenAiFunctionCallOutputBody{only->text};
    boost::json::array list;
    for (const auto& block : *blocks) {
      try {
        list.push_back(rl::to_value(block));
      } catch (const rl::WriteError&) {
        list.push_back(nullptr);
      }
    }
    return OpenAiFunctionCallOutputBody{boost::json::serialize(list)};
  }
  const auto& image = std::get<core::ToolResultContent::kImage>(content.value);
  return OpenAiFunctionCallOutputBody{std::vector<ContentPart>{ContentPart{ContentPart::InputText{image.text_fallback}},
                                                               image_part(image.media_type, image.data.data)}};
}

// Reasoning and include of both builders: `full` keeps the summary and the include entry.
void reasoning_members(const TurnRequest& request, bool full, std::optional<ReasoningConfig>& reasoning,
                       std::vector<std::string>& include) {
  if (!request.reasoning_effort) return;
  reasoning = ReasoningConfig{std::string(request.reasoning_effort->as_str()), std::nullopt};
  if (!full) return;
  reasoning->summary = "auto";
  include.emplace_back(kIncludeEncryptedReasoning);
}

bool forces_named_tool(const TurnRequest& request) {
  return request.tool_choice && std::holds_alternative<core::ToolChoice::Tool>(request.tool_choice->v);
}

std::uint64_t text_cost(const boost::json::value* text) {
  if (!text || !text->is_string()) return 0;
  const std::string_view s(text->get_string());
  const std::uint64_t chars = char_count(s);
  return chars / 4 + (chars % 4 != 0 ? 1 : 0);
}

std::uint64_t message_cost(const boost::json::object& item) {
  const auto* content = item.if_contains("content");
  if (!content || !content->is_array()) return 0;
  std::uint64_t cost = 0;
  for (const auto& part : content->get_array()) {
    if (!part.is_object()) continue;
    const auto* type = part.get_object().if_contains("type");
    if (!type || !type->is_string()) continue;
    const std::string_view t(type->get_string());
    std::uint64_t c = 0;
    if (t == "input_text" || t == "output_text") c = text_cost(part.get_object().if_contains("text"));
    else if (t == "input_image") c = kImageCostTokens;
    cost = saturating_add(cost, c);
  }
  return cost;
}

bool is_retention_candidate(const rl::Json& value) {
  if (!value.is_object()) return false;
  const auto& object = value.get_object();
  const auto* type = object.if_contains("type");
  const auto* role = object.if_contains("role");
  if (!type || !type->is_string() || type->get_string() != "message") return false;
  if (!role || !role->is_string()) return false;
  const std::string_view r(role->get_string());
  return r == "user" || r == "system" || r == "developer";
}

}  // namespace

std::vector<InputItem> lower_history_to_input_items(const std::vector<core::Message>& messages) {
  std::vector<InputItem> out;
  for (const auto& m : messages) {
    if (const auto* user = std::get_if<M::User>(&m.value)) {
      if (!base::trim_unicode_whitespace(user->content).empty())
        out.push_back(InputItem{text_message("user", ContentPart{ContentPart::InputText{user->content}})});
    } else if (const auto* assistant = std::get_if<M::Assistant>(&m.value)) {
      lower_assistant(*assistant, out);
    } else if (const auto* results = std::get_if<M::ToolResult>(&m.value)) {
      for (const auto& r : results->results)
        out.push_back(InputItem{FunctionCallOutputItem{"function_call_output", r.tool_use_id, tool_output(r.content)}});
    } else if (const auto* boundary = std::get_if<M::NativeCompactionBoundaryV1>(&m.value)) {
      for (const auto& item : boundary->boundary.continuation.provider_items()) out.push_back(InputItem::raw(item));
    } else if (const auto* image = std::get_if<M::ImageReference>(&m.value)) {
      out.push_back(InputItem{text_message("user", image_part(image->media_type, image->data.data))});
    } else if (auto text = context_text_for_provider(m)) {
      if (std::holds_alternative<M::LocalCommand>(m.value) && text->empty()) continue;
      out.push_back(InputItem{text_message("user", ContentPart{ContentPart::InputText{std::move(*text)}})});
    }
  }
  return out;
}

OpenAiFunctionTool full_schema_function_tool(const core::ToolDefinition& definition) {
  return OpenAiFunctionTool{definition.name, definition.description, definition.input_schema, std::nullopt, false};
}

OpenAiFunctionTool deferred_function_tool(const core::ToolCatalogEntry& entry) {
  boost::json::object parameters;
  parameters["type"] = "object";
  parameters["properties"] = boost::json::object();
  return OpenAiFunctionTool{entry.name, entry.description, rl::Json(std::move(parameters)), true, false};
}

std::optional<std::vector<OpenAiTool>> responses_tools_from_plan(const TurnRequest& request) {
  if (!request.tools) return std::nullopt;
  const core::ToolExposurePlan& plan = *request.tools;
  auto function = [](OpenAiFunctionTool tool) { return OpenAiTool{OpenAiFunctionToolEntry{"function", std::move(tool)}}; };
  std::vector<OpenAiTool> tools;
  switch (plan.provider_capability_mode) {
    case core::ToolLoading::NoTools: return std::nullopt;
    case core::ToolLoading::Eager:
      for (const auto& d : plan.full_schema) tools.push_back(function(full_schema_function_tool(d)));
      break;
    case core::ToolLoading::NativeDeferred:
      if (!plan.deferred_catalog.empty()) tools.push_back(OpenAiTool{OpenAiToolSearch{}});
      for (const auto& d : plan.full_schema) tools.push_back(function(full_schema_function_tool(d)));
      for (const auto& d : plan.revealed) tools.push_back(function(full_schema_function_tool(d)));
      for (const auto& e : plan.deferred_catalog) tools.push_back(function(deferred_function_tool(e)));
      break;
  }
  if (tools.empty()) return std::nullopt;
  return tools;
}

std::optional<std::string> derive_prompt_cache_key(const std::optional<ProviderTurnIdentity>& identity) {
  if (!identity || base::trim_unicode_whitespace(identity->prompt_cache_context).empty()) return std::nullopt;
  std::string material = identity->session_id;
  material.append(":").append(identity->prompt_cache_context);
  return base::hex_encode(base::blake3(material)).substr(0, 32);
}

std::optional<core::ProviderError> check_instructions(const std::optional<std::string>& instructions) {
  if (!instructions) return std::nullopt;
  const std::uint64_t chars = char_count(*instructions);
  if (chars <= kInstructionsLimitChars) return std::nullopt;
  return core::ProviderError{core::ProviderError::InstructionsTooLarge{chars, kInstructionsLimitChars}};
}

std::expected<OpenAiRequest, core::ProviderError> build_openai_request(
    const TurnRequest& request, std::optional<std::uint32_t> max_output_tokens, std::optional<std::string> instructions,
    bool prompt_cache_key_in_body, const lowering::LoweredRequestOptions& options) {
  const bool forced = forces_named_tool(request);
  OpenAiRequest body;
  reasoning_members(request, !forced, body.reasoning, body.include);
  if (auto too_large = check_instructions(instructions)) return std::unexpected(std::move(*too_large));
  body.model = request.model.provider_name;
  body.input = lower_history_to_input_items(request.messages);
  body.stop = request.model.stop_sequences;
  if (!forced) {
    body.service_tier = options.service_tier;
    body.fail_fast = options.fail_fast;
  }
  body.instructions = std::move(instructions);
  body.tools = responses_tools_from_plan(request);
  if (request.tool_choice) body.tool_choice = OpenAiToolChoice::from(*request.tool_choice);
  if (prompt_cache_key_in_body) body.prompt_cache_key = derive_prompt_cache_key(request.turn_identity);
  body.max_output_tokens = max_output_tokens;
  body.stream = true;
  body.store = false;
  return body;
}

std::uint64_t retention_budget(const std::optional<std::uint32_t>& context_window) {
  if (!context_window) return kRetainedMessageCeilingTokens;
  return std::min<std::uint64_t>(*context_window / 4, kRetainedMessageCeilingTokens);
}

std::vector<rl::Json> select_retained_messages(const std::vector<rl::Json>& items, std::uint64_t budget) {
  std::vector<const rl::Json*> kept;
  std::uint64_t used = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!is_retention_candidate(*it)) continue;
    const std::uint64_t cost = message_cost(it->get_object());
    const std::uint64_t remaining = used > budget ? 0 : budget - used;
    if (cost > remaining) break;
    kept.push_back(&*it);
    used = saturating_add(used, cost);
  }
  std::vector<rl::Json> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

std::expected<std::pair<NativeOpenAiRequest, std::vector<rl::Json>>, core::ProviderError>
build_native_compaction_request(const TurnRequest& request) {
  std::vector<rl::Json> values;
  for (const auto& item : lower_history_to_input_items(request.messages)) {
    try {
      values.push_back(rl::to_value(item));
    } catch (const rl::WriteError& e) {
      return std::unexpected(other_error("native_compaction_serialize", e.what()));
    }
  }
  if (auto too_large = check_instructions(request.instructions)) return std::unexpected(std::move(*too_large));
  std::vector<rl::Json> retained = select_retained_messages(values, retention_budget(request.model.context_window));
  NativeOpenAiRequest body;
  body.input = std::move(values);
  boost::json::object trigger;
  trigger["type"] = "compaction_trigger";
  body.input.emplace_back(std::move(trigger));
  body.model = request.model.provider_name;
  body.instructions = request.instructions;
  body.tools = responses_tools_from_plan(request);
  reasoning_members(request, true, body.reasoning, body.include);
  body.prompt_cache_key = derive_prompt_cache_key(request.turn_identity);
  body.stream = true;
  body.store = false;
  return std::pair{std::move(body), std::move(retained)};
}

OpenAiRequest warm_request_body(OpenAiRequest captured, std::optional<std::uint32_t> max_output_tokens) {
  captured.input.push_back(InputItem{text_message("user", ContentPart{ContentPart::InputText{std::string(kWarmUserText)}})});
  captured.tool_choice = OpenAiToolChoice{OpenAiToolChoiceMode::none};
  captured.max_output_tokens = max_output_tokens;
  return captured;
}

}  // namespace ow::providers::openai_responses
