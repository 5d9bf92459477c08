#include "copilot/inference.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

namespace ow::copilot {
namespace {

namespace json = boost::json;

std::size_t compact_length(const json::value& value) { return json::serialize(value).size(); }

// A member that must be a string when present (null counts as absent); false when it is not.
bool optional_text(const json::object& object, std::string_view key, std::optional<std::string>& out) {
  const json::value* member = object.if_contains(key);
  if (!member || member->is_null()) return true;
  if (!member->is_string()) return false;
  out = std::string(member->as_string());
  return true;
}

bool optional_unsigned(const json::object& object, std::string_view key, std::optional<std::uint64_t>& out) {
  const json::value* member = object.if_contains(key);
  if (!member || member->is_null()) return true;
  if (member->is_uint64()) {
    out = member->as_uint64();
  } else if (member->is_int64() && member->as_int64() >= 0) {
    out = static_cast<std::uint64_t>(member->as_int64());
  } else {
    return false;
  }
  return true;
}

// A typed signed count: an integer that fits 64 signed bits; a negative one counts as absent.
bool optional_count(const json::object& object, std::string_view key, std::optional<std::uint64_t>& out) {
  const json::value* member = object.if_contains(key);
  if (!member || member->is_null()) return true;
  if (member->is_int64()) {
    if (member->as_int64() >= 0) out = static_cast<std::uint64_t>(member->as_int64());
    return true;
  }
  if (member->is_uint64() && member->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = member->as_uint64();
    return true;
  }
  return false;
}

std::optional<std::uint64_t> raw_count(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  if (!member) return std::nullopt;
  if (member->is_int64()) return member->as_int64() >= 0 ? std::optional<std::uint64_t>(member->as_int64()) : std::nullopt;
  if (member->is_uint64()) return member->as_uint64();
  return std::nullopt;
}

std::optional<std::string> raw_text(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  return member && member->is_string() ? std::optional<std::string>(member->as_string()) : std::nullopt;
}

bool contains_value(const std::vector<json::value>& list, const json::value& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

json::object input_message(const InferenceInput& input, std::optional<std::string> delivery_mode, bool limit_tool_turns) {
  json::object message{{"prompt", input.text}};
  if (delivery_mode) message["mode"] = *delivery_mode;
  if (limit_tool_turns) message["maxToolTurns"] = 1;
  if (input.agent_authored) message["agentAuthored"] = true;
  if (!input.attachments.empty()) message["attachments"] = json::array(input.attachments.begin(), input.attachments.end());
  return message;
}

std::optional<UsageReport> UsageReport::from_typed(const json::value& raw) {
  const json::object* object = raw.if_object();
  if (!object) return std::nullopt;
  const json::value* model = object->if_contains("model");
  if (!model || !model->is_string()) return std::nullopt;
  UsageReport report;
  report.model = model->as_string();
  const std::pair<std::string_view, std::optional<std::uint64_t>*> counts[] = {
      {"inputTokens", &report.input_tokens},         {"outputTokens", &report.output_tokens},
      {"cacheReadTokens", &report.cache_read_tokens}, {"cacheWriteTokens", &report.cache_write_tokens},
      {"reasoningTokens", &report.reasoning_tokens}};
  for (const auto& [key, slot] : counts)
    if (!optional_count(*object, key, *slot)) return std::nullopt;
  if (const json::value* cost = object->if_contains("cost"); cost && !cost->is_null()) {
    if (!cost->is_number()) return std::nullopt;
    report.cost = cost->to_number<double>();
  }
  if (const json::value* duration = object->if_contains("duration"); duration && !duration->is_null()) {
    if (!duration->is_int64()) return std::nullopt;
    report.duration = duration->as_int64();
  }
  if (!optional_text(*object, "finishReason", report.finish_reason) || !optional_text(*object, "apiCallId", report.api_call_id))
    return std::nullopt;
  report.raw = raw;
  report.decoded = raw;
  return report;
}

UsageReport UsageReport::from_raw_fallback(const json::value& raw) {
  UsageReport report;
  report.raw = raw;
  const json::object* object = raw.if_object();
  if (!object) return report;
  report.model = raw_text(*object, "model").value_or("");
  report.input_tokens = raw_count(*object, "inputTokens");
  report.output_tokens = raw_count(*object, "outputTokens");
  report.cache_read_tokens = raw_count(*object, "cacheReadTokens");
  report.cache_write_tokens = raw_count(*object, "cacheWriteTokens");
  report.reasoning_tokens = raw_count(*object, "reasoningTokens");
  if (const json::value* cost = object->if_contains("cost"); cost && cost->is_number()) report.cost = cost->to_number<double>();
  if (const json::value* duration = object->if_contains("duration"); duration && duration->is_int64()) report.duration = duration->as_int64();
  report.finish_reason = raw_text(*object, "finishReason");
  report.api_call_id = raw_text(*object, "apiCallId");
  return report;
}

std::optional<AssistantMessage> decode_assistant_message(const json::value& data, std::string* category) {
  auto refuse = [&] {
    if (category) *category = "Data";
    return std::nullopt;
  };
  const json::object* object = data.if_object();
  if (!object) return refuse();
  const json::value* id = object->if_contains("messageId");
  const json::value* content = object->if_contains("content");
  if (!id || !id->is_string() || !content || !content->is_string()) return refuse();
  AssistantMessage message;
  message.message_id = id->as_string();
  message.content = content->as_string();
  message.record.message_id = message.message_id;
  if (!optional_unsigned(*object, "chunkIndex", message.record.chunk_index) ||
      !optional_unsigned(*object, "chunkCount", message.record.chunk_count) ||
      !optional_text(*object, "turnId", message.record.turn_id) || !optional_text(*object, "apiCallId", message.record.api_call_id) ||
      !optional_text(*object, "providerId", message.provider_id) || !optional_text(*object, "reasoningText", message.reasoning_text) ||
      !optional_text(*object, "reasoningOpaque", message.reasoning_opaque))
    return refuse();
  if (const json::value* blocks = object->if_contains("reasoningBlocks"); blocks && !blocks->is_null()) {
    if (!blocks->is_object()) return refuse();
    message.reasoning_blocks = &blocks->as_object();
  }
  if (const json::value* requests = object->if_contains("toolRequests"); requests && !requests->is_null()) {
    if (!requests->is_array()) return refuse();
    for (const json::value& entry : requests->as_array()) {
      const json::object* request = entry.if_object();
      const json::value* call = request ? request->if_contains("toolCallId") : nullptr;
      const json::value* name = request ? request->if_contains("name") : nullptr;
      if (!call || !call->is_string() || !name || !name->is_string()) return refuse();
      const json::value* arguments = request->if_contains("arguments");
      message.tool_requests.push_back({std::string(call->as_string()), std::string(name->as_string()),
                                       arguments && arguments->is_object() ? *arguments : json::value(json::object())});
    }
  }
  return message;
}

void StreamState::record_text_delta(const std::string& message_id, const std::string& delta) {
  streamed_text[message_id] += delta;
  result.text += delta;
}

void StreamState::record_reasoning_delta(const std::string& reasoning_id, const std::string& delta) {
  streamed_reasoning[reasoning_id] += delta;
}

std::optional<std::string> StreamState::reconcile_reasoning(const std::string& reasoning_id, const std::string& full) {
  std::string& streamed = streamed_reasoning[reasoning_id];
  if (!full.starts_with(streamed) || full.size() == streamed.size()) return std::nullopt;
  std::string rest = full.substr(streamed.size());
  streamed += rest;
  return rest;
}

std::size_t StreamState::recorded_bytes() const {
  std::size_t total = 0;
  for (const ReasoningRecord& record : result.reasoning_records) {
    for (const json::value& value : record.blocks) total += compact_length(value);
    for (const json::value& value : record.ordered_blocks) total += compact_length(value);
  }
  for (const std::string& opaque : result.reasoning_opaques) total += opaque.size();
  return total;
}

void StreamState::merge_reasoning_blocks(const json::object& blocks) {
  const std::string provider = raw_text(blocks, "provider").value_or("");
  auto& records = result.reasoning_records;
  auto found = std::find_if(records.begin(), records.end(), [&](const ReasoningRecord& r) { return r.provider == provider; });
  if (found == records.end()) {
    if (records.size() >= kMaxReasoningRecords) {
      result.bounds_exceeded = true;
      return;
    }
    records.push_back({provider, {}, {}});
    found = std::prev(records.end());
  }
  std::size_t total = recorded_bytes();
  const std::pair<std::string_view, std::vector<json::value>*> lists[] = {{"blocks", &found->blocks},
                                                                          {"orderedBlocks", &found->ordered_blocks}};
  for (const auto& [key, list] : lists) {
    const json::value* values = blocks.if_contains(key);
    if (!values || !values->is_array()) continue;
    for (const json::value& value : values->as_array()) {
      if (contains_value(*list, value)) continue;
      const std::size_t length = compact_length(value);
      if (list->size() >= kMaxReasoningValues || total + length > kMaxReasoningBytes) {
        result.bounds_exceeded = true;
        return;
      }
      list->push_back(value);
      total += length;
    }
  }
}

std::optional<std::string> StreamState::reconcile_message(const AssistantMessage& message) {
  result.final_messages.push_back(message.record);
  result.last_final_message = message.record;
  if (!result.provider_id && message.provider_id && !message.provider_id->empty()) result.provider_id = message.provider_id;
  if (!result.bounds_exceeded && message.reasoning_blocks) merge_reasoning_blocks(*message.reasoning_blocks);
  if (!result.bounds_exceeded && message.reasoning_opaque && !message.reasoning_opaque->empty()) {
    auto& opaques = result.reasoning_opaques;
    if (std::find(opaques.begin(), opaques.end(), *message.reasoning_opaque) == opaques.end()) {
      if (opaques.size() >= kMaxReasoningOpaques || recorded_bytes() + message.reasoning_opaque->size() > kMaxReasoningBytes) {
        result.bounds_exceeded = true;
      } else {
        opaques.push_back(*message.reasoning_opaque);
      }
    }
  }
  if (message.reasoning_text) result.reasoning_text = message.reasoning_text;
  for (const ModelToolRequest& request : message.tool_requests) {
    const bool known = std::any_of(tool_requests.begin(), tool_requests.end(), [&](const ModelToolRequest& r) { return r.call_id == request.call_id; });
    if (!known) tool_requests.push_back(request);
  }
  std::string& streamed = streamed_text[message.message_id];
  if (!message.content.starts_with(streamed) || message.content.size() == streamed.size()) return std::nullopt;
  std::string rest = message.content.substr(streamed.size());
  streamed += rest;
  result.text += rest;
  return rest;
}

InferenceOutcome resolve_outcome(StreamState state, AttemptRecord attempt, std::size_t parked_calls) {
  using O = InferenceOutcome;
  const bool ran_tool = state.result.runtime_ran_tool;
  auto failed = [&](CopilotError error) { return O{O::Failed{std::move(error), attempt, ran_tool}}; };
  if (state.runtime_compacted) return failed({CopilotError::RuntimeCompaction{}});
  if (state.transport_error) return failed(std::move(*state.transport_error));
  if (state.event_error) {
    if (attempt.failure) return failed({CopilotError::Upstream{*attempt.failure}});
    return failed(std::move(*state.event_error));
  }
  if (state.tool_requests.empty()) {
    if (attempt.failure) return failed({CopilotError::Upstream{*attempt.failure}});
    if (!state.idle) return failed(CopilotError::stream_closed("event stream ended before terminal boundary"));
    state.result.attempt = std::move(attempt);
    return O{O::Completed{std::move(state.result)}};
  }
  const std::size_t requested = state.tool_requests.size();
  if (parked_calls < requested)
    return failed(CopilotError::sdk("the runtime requested host execution for " + std::to_string(parked_calls) + " of " +
                                    std::to_string(requested) + " model tool calls"));
  state.result.attempt = std::move(attempt);
  return O{O::ToolRequests{std::move(state.tool_requests), std::move(state.result)}};
}

InferenceStream::~InferenceStream() {
  items_.close();
  if (cancel_) cancel_->fire();
}

}  // namespace ow::copilot
