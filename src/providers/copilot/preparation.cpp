#include "providers/copilot/preparation.hpp"

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/json_writer.hpp"
#include "base/sip_hasher.hpp"
#include "base/utf8.hpp"
#include "compaction_core/policy.hpp"
#include "compaction_core/token_estimate.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/history_text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;
namespace json = boost::json;
using M = core::Message;

json::object event(std::string_view type, json::object data) {
  json::object out;
  out["type"] = type;
  out["data"] = std::move(data);
  return out;
}

json::object empty_object_schema() {
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = json::object();
  return schema;
}

std::string image_display_name(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

bool content_is_image(const core::ToolResultContent& content) { return content.value.index() == core::ToolResultContent::kImage; }

bool carries_image(const core::ToolResult& result) {
  if (content_is_image(result.content)) return true;
  if (!result.live_display) return false;
  const auto* shown = std::get_if<core::ToolResultContent>(&(*result.live_display)->value);
  return shown && content_is_image(*shown);
}

std::vector<const core::ContentBlock::ToolUse*> tool_calls(const M::Assistant& message) {
  std::vector<const core::ContentBlock::ToolUse*> calls;
  for (const core::ContentBlock& block : message.blocks)
    if (const auto* call = std::get_if<core::ContentBlock::ToolUse>(&block.value)) calls.push_back(call);
  return calls;
}

// The translation of one history into import events. The pending calls are those of the last
// imported assistant message; each gets its completion, or "result unavailable", when the next
// user or assistant message is imported (or the history ends).
class HistoryTranslation {
 public:
  void assistant(const M::Assistant& message) {
    std::string text = assistant_text(message);
    auto calls = tool_calls(message);
    flush();
    if (text.empty() && calls.empty()) return;
    ++assistant_count_;
    json::array requests;
    for (const auto* call : calls) {
      json::object request;
      request["arguments"] = call->input;
      request["name"] = call->name;
      request["toolCallId"] = call->id;
      requests.push_back(std::move(request));
      pending_.push_back({call->id, std::nullopt});
    }
    json::object data;
    data["content"] = std::move(text);
    data["messageId"] = "ostrafold-a-" + std::to_string(assistant_count_);
    data["toolRequests"] = std::move(requests);
    events_.push_back(event("assistant.message", std::move(data)));
    for (const auto* call : calls) {
      json::object start;
      start["arguments"] = call->input;
      start["toolCallId"] = call->id;
      start["toolName"] = call->name;
      events_.push_back(event("tool.execution_start", std::move(start)));
    }
  }

  void tool_results(const M::ToolResult& message) {
    for (const core::ToolResult& result : message.results) {
      auto pending = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const Pending& call) { return call.id == result.tool_use_id && !call.completion; });
      if (pending == pending_.end()) {
        OW_LOG_DEBUG(kProviderLogTarget, "skipping a tool result whose tool call is not imported", {"tool_use_id", result.tool_use_id});
        continue;
      }
      const bool failed = result.is_error.value_or(false);
      json::object completion;
      completion["success"] = !failed;
      completion["toolCallId"] = result.tool_use_id;
      json::object detail;
      detail[failed ? "message" : "content"] = tool_result_text(result.content);
      completion[failed ? "error" : "result"] = std::move(detail);
      pending->completion = std::move(completion);
    }
  }

  void user_text(std::string text) {
    flush();
    json::object data;
    data["content"] = std::move(text);
    events_.push_back(event("user.message", std::move(data)));
  }

  void user_image(json::object attachment) {
    flush();
    json::object data;
    data["content"] = "";
    data["attachments"] = json::array{std::move(attachment)};
    events_.push_back(event("user.message", std::move(data)));
  }

  void flush() {
    for (Pending& call : pending_) {
      if (!call.completion) {
        json::object unavailable;
        unavailable["success"] = false;
        unavailable["toolCallId"] = call.id;
        json::object error;
        error["message"] = kResultUnavailable;
        unavailable["error"] = std::move(error);
        call.completion = std::move(unavailable);
      }
      events_.push_back(event("tool.execution_complete", std::move(*call.completion)));
    }
    pending_.clear();
  }

  std::vector<json::object> take_events() { return std::move(events_); }
  std::uint64_t assistant_count() const { return assistant_count_; }

 private:
  struct Pending {
    std::string id;
    std::optional<json::object> completion;
  };
  std::vector<json::object> events_;
  std::vector<Pending> pending_;
  std::uint64_t assistant_count_ = 0;
};

std::expected<void, ProviderError> check_request(const TurnRequest& request) {
  if (!request.selection_route)
    return std::unexpected(typed_error("copilot_selection_requires_reselection",
                                       "copilot model '" + request.model.name +
                                           "' has no frozen account and model selection; reselect the model before sending a turn"));
  for (const core::Message& message : request.messages)
    if (const auto* results = std::get_if<M::ToolResult>(&message.value))
      if (std::any_of(results->results.begin(), results->results.end(), carries_image))
        return std::unexpected(typed_error("copilot_tool_result_image_unreplayable",
                                           "the retained history contains a tool result image that the Copilot runtime cannot import; "
                                           "choose an image-capable provider or start from history without that image"));
  if (!request.model.supports_vision &&
      std::any_of(request.messages.begin(), request.messages.end(),
                  [](const core::Message& message) { return std::holds_alternative<M::ImageReference>(message.value); }))
    return std::unexpected(typed_error(
        "image_requires_vision",
        "model '" + request.model.provider_name +
            "' is configured with supports_vision: false, but its request history carries an image attachment. Ostrawind refuses to "
            "send an image to a model that cannot see it. Switch to a vision-capable model or remove the image-bearing history."));
  return {};
}

std::vector<std::reference_wrapper<const core::ToolDefinition>> tool_definitions(const TurnRequest& request) {
  std::vector<std::reference_wrapper<const core::ToolDefinition>> out;
  if (!request.tools) return out;
  for (const auto& definition : request.tools->full_schema) out.emplace_back(definition);
  for (const auto& definition : request.tools->revealed) out.emplace_back(definition);
  return out;
}

std::string compact_text(const json::value& value) {
  std::string text;
  try {
    rl::JsonWriter writer(text);
    rl::serialize_dom(value, writer);
  } catch (const rl::WriteError&) {
    // Text that is not UTF-8 cannot be written as JSON; a digest still needs some stable text.
    text = json::serialize(value);
  }
  return text;
}

}  // namespace

bool is_human_side(const core::Message& message) {
  return std::visit(
      [](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        return std::is_same_v<T, M::User> || std::is_same_v<T, M::Notification> || std::is_same_v<T, M::CompactionFencepost> ||
               std::is_same_v<T, M::ToolExposureReminder> || std::is_same_v<T, M::SystemReminder> ||
               std::is_same_v<T, M::ImageReference> || std::is_same_v<T, M::LocalCommand>;
      },
      message.value);
}

std::optional<HumanInput> human_input(const core::Message& message) {
  if (const auto* user = std::get_if<M::User>(&message.value)) return HumanInput(user->content);
  if (const auto* image = std::get_if<M::ImageReference>(&message.value))
    return HumanInput(blob_attachment(image_display_name(image->path), image->media_type, image->data.data));
  auto text = context_text_for_provider(message);
  if (!text) return std::nullopt;
  if (text->empty() && std::holds_alternative<M::LocalCommand>(message.value)) return std::nullopt;
  return HumanInput(std::move(*text));
}

json::object blob_attachment(std::string_view display_name, std::string_view mime_type, std::span<const std::uint8_t> bytes) {
  json::object out;
  out["data"] = base::base64_encode(bytes);
  out["displayName"] = display_name;
  out["mimeType"] = mime_type;
  out["type"] = "blob";
  return out;
}

std::string tool_result_text(const core::ToolResultContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  if (const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&content.value)) {
    std::string text = "[";
    for (const core::ContentBlock& block : *blocks) {
      if (text.size() > 1) text += ',';
      auto written = rl::try_to_json(block);
      if (!written) return std::string(kUnserializableToolResult);
      text += *written;
    }
    return text + "]";
  }
  return std::get<core::ToolResultContent::Image>(content.value).text_fallback;
}

json::value tool_result_value(const core::ToolResult& result) {
  return json::array{json::value(result.tool_use_id), json::value(result.is_error.value_or(false)), json::value(tool_result_text(result.content))};
}

std::string assistant_text(const M::Assistant& message) {
  std::string text;
  bool first = true;
  for (const core::ContentBlock& block : message.blocks) {
    const auto* part = std::get_if<core::ContentBlock::Text>(&block.value);
    if (!part) continue;
    if (!first) text += "\n\n";
    text += part->text;
    first = false;
  }
  return text;
}

std::vector<cp::ToolSpec> tool_specifications(const TurnRequest& request) {
  std::vector<cp::ToolSpec> specs;
  if (!request.tools || request.tools->provider_capability_mode == core::ToolLoading::NoTools) return specs;
  if (request.tool_choice && std::holds_alternative<core::ToolChoice::None>(request.tool_choice->v)) return specs;
  const auto definitions = tool_definitions(request);
  if (definitions.empty()) return specs;
  std::set<std::string, std::less<>> names;
  auto add = [&](const std::string& name, const std::string& description, json::value parameters) {
    if (!names.insert(name).second) return;
    specs.push_back(cp::ToolSpec{name, description, std::move(parameters)});
  };
  for (const core::ToolDefinition& definition : definitions)
    add(definition.name, definition.description,
        definition.input_schema.is_object() ? definition.input_schema : json::value(empty_object_schema()));
  for (const core::ToolCatalogEntry& entry : request.tools->deferred_catalog) add(entry.name, entry.description, empty_object_schema());
  return specs;
}

std::expected<void, ProviderError> check_context_window(const TurnRequest& request) {
  const auto window = request.model.context_window;
  if (!window || *window == 0)
    return std::unexpected(typed_error("copilot_context_window_unknown",
                                       "copilot model '" + request.model.name +
                                           "' declares no context window, so Ostrawind cannot check that the prompt fits the model's "
                                           "budget before the Copilot runtime would truncate it; give the model a context window or "
                                           "reselect it"));
  const std::uint64_t limit =
      compaction_core::effective_input_limit(window, request.model.max_output_tokens_per_turn).value_or(*window);
  const auto account = compaction_core::account_request_tokens(request.messages, request.instructions.value_or(""),
                                                               tool_definitions(request), request.model.variant);
  if (account.estimated_input_tokens > limit)
    return std::unexpected(core::local_pre_send_context_too_large_with_capacity(std::nullopt, account.estimated_input_tokens, limit));
  return {};
}

std::expected<PreparedTurn, ProviderError> prepare_turn(const TurnRequest& request) {
  if (auto checked = check_request(request); !checked) return std::unexpected(std::move(checked.error()));

  const auto& messages = request.messages;
  // Kinds that are neither human- nor model-side are never imported, so those recorded after
  // the prompt (the daemon's state updates) do not hide the trailing human-side run.
  auto is_model_side = [](const core::Message& message) {
    return std::holds_alternative<M::Assistant>(message.value) || std::holds_alternative<M::ToolResult>(message.value);
  };
  std::size_t end = messages.size();
  while (end > 0 && !is_human_side(messages[end - 1]) && !is_model_side(messages[end - 1])) --end;
  std::size_t split = end;
  while (split > 0 && is_human_side(messages[split - 1])) --split;

  HistoryTranslation translation;
  for (std::size_t i = 0; i < split; ++i) {
    const core::Message& message = messages[i];
    if (const auto* assistant = std::get_if<M::Assistant>(&message.value)) {
      translation.assistant(*assistant);
    } else if (const auto* results = std::get_if<M::ToolResult>(&message.value)) {
      translation.tool_results(*results);
    } else if (auto input = human_input(message)) {
      if (auto* text = std::get_if<std::string>(&*input)) {
        translation.user_text(std::move(*text));
      } else {
        translation.user_image(std::move(std::get<json::object>(*input)));
      }
    }
  }

  std::vector<std::string> texts;
  std::size_t images = 0;
  for (std::size_t i = split; i < end; ++i) {
    auto input = human_input(messages[i]);
    if (!input) continue;
    if (auto* text = std::get_if<std::string>(&*input)) {
      if (!text->empty()) texts.push_back(std::move(*text));
    } else {
      translation.user_image(std::move(std::get<json::object>(*input)));
      ++images;
    }
  }
  translation.flush();

  PreparedTurn turn;
  std::string prompt;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) prompt += "\n\n";
    prompt += texts[i];
  }
  if (!base::trim_unicode_whitespace(prompt).empty()) {
    turn.trigger_input = cp::InferenceInput::prompt(std::move(prompt));
  } else if (images > 0) {
    turn.trigger_input = cp::InferenceInput::agent_continuation(std::string(kImagesWithoutText));
  } else if (messages.empty() || !(std::holds_alternative<M::Assistant>(messages.back().value) ||
                                   std::holds_alternative<M::ToolResult>(messages.back().value))) {
    return std::unexpected(typed_error("copilot_trigger_input_unavailable",
                                       "the conversation offers no human prompt or host tool result to start a Copilot inference"));
  }
  turn.import_events = translation.take_events();
  turn.imported_assistant_messages = translation.assistant_count();
  turn.tools = tool_specifications(request);
  turn.offers_tools = !turn.tools.empty();
  if (auto fits = check_context_window(request); !fits) return std::unexpected(std::move(fits.error()));
  return turn;
}

std::optional<std::string> session_reasoning_effort(const std::optional<core::ReasoningEffort>& requested,
                                                    const std::optional<config::ModelReasoningCapability>& capability) {
  if (!requested || !capability || capability->is_no_reasoning()) return std::nullopt;
  const std::string label(requested->as_str());
  if (const auto* effort = capability->effort()) {
    if (std::find(effort->levels.begin(), effort->levels.end(), label) != effort->levels.end()) return label;
    if (requested->is_none_level() && effort->can_disable) return label;
    return effort->default_level;
  }
  if (requested->is_none_level() && !capability->thinking()->can_disable) return std::nullopt;
  return label;
}

cp::SessionSpec session_spec(const TurnRequest& request, const core::CopilotSelectionV1& selection, std::vector<cp::ToolSpec> tools,
                             std::string working_directory) {
  cp::SessionSpec spec(selection.binding.upstream_model_id.as_str());
  spec.system_prompt = request.instructions;
  spec.tools = std::move(tools);
  spec.context_tier = selection.binding.tier;
  spec.reasoning_effort = session_reasoning_effort(request.reasoning_effort, request.model.reasoning);
  spec.working_directory = std::move(working_directory);
  return spec;
}

std::uint64_t json_digest(const json::value& value) {
  const std::string text = compact_text(value);
  base::SipHasher13 hasher;
  hasher.write_u64(text.size());
  hasher.write(text);
  return hasher.finish();
}

std::uint64_t history_digest(const core::Message& message) {
  if (const auto* assistant = std::get_if<M::Assistant>(&message.value)) {
    json::array calls;
    for (const auto* call : tool_calls(*assistant)) calls.push_back(json::array{json::value(call->id), json::value(call->name), call->input});
    json::object value;
    value["text"] = assistant_text(*assistant);
    value["calls"] = std::move(calls);
    return json_digest(value);
  }
  if (const auto* results = std::get_if<M::ToolResult>(&message.value)) {
    json::array values;
    for (const core::ToolResult& result : results->results) values.push_back(tool_result_value(result));
    return json_digest(values);
  }
  if (is_human_side(message))
    if (auto input = human_input(message)) {
      if (auto* text = std::get_if<std::string>(&*input)) return json_digest(json::array{"text", json::value(std::move(*text))});
      return json_digest(json::array{"attachment", json::value(std::move(std::get<json::object>(*input)))});
    }
  return json_digest(nullptr);
}

std::uint64_t config_digest(const cp::SessionSpec& spec) {
  json::array tools;
  for (const cp::ToolSpec& tool : spec.tools) {
    json::object entry;
    entry["name"] = tool.name;
    entry["description"] = tool.description;
    entry["parameters"] = tool.parameters;
    tools.push_back(std::move(entry));
  }
  json::object value;
  value["system_prompt"] = spec.system_prompt ? json::value(*spec.system_prompt) : json::value(nullptr);
  value["tools"] = std::move(tools);
  value["context_tier"] = rl::to_value(spec.context_tier);
  value["reasoning_effort"] = spec.reasoning_effort ? json::value(*spec.reasoning_effort) : json::value(nullptr);
  value["working_directory"] = spec.working_directory ? json::value(*spec.working_directory) : json::value(nullptr);
  if (spec.byok) {
    json::object byok;
    byok["base_url"] = spec.byok->base_url;
    byok["provider_type"] = spec.byok->provider_type;
    byok["wire_api"] = spec.byok->wire_api;
    byok["model_id"] = spec.byok->model_id;
    byok["wire_model"] = spec.byok->wire_model ? json::value(*spec.byok->wire_model) : json::value(nullptr);
    value["byok"] = std::move(byok);
  } else {
    value["byok"] = nullptr;
  }
  return json_digest(value);
}

}  // namespace ow::providers::copilot
