#include "providers/copilot/turn_stream.hpp"

#include "base/log/log.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/mapping.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <limits>

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;
namespace json = boost::json;
using core::BlockDeltaPayload;
using core::ContentBlockKind;
using core::TurnChunk;

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate(std::uint64_t count) { return static_cast<std::uint32_t>(std::min(count, kMaxCount)); }

std::optional<std::uint32_t> limit_of(const json::object& payload, std::string_view key) {
  const json::value* value = payload.if_contains(key);
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  if (value->is_uint64()) {
    n = value->as_uint64();
  } else if (value->is_int64() && value->as_int64() > 0) {
    n = static_cast<std::uint64_t>(value->as_int64());
  } else {
    return std::nullopt;
  }
  if (n < 1 || n > kMaxCount) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

std::string text_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::string_view label_of(const cp::InferenceOutcome& outcome) {
  if (std::holds_alternative<cp::InferenceOutcome::Completed>(outcome.v)) return "completed";
  if (std::holds_alternative<cp::InferenceOutcome::ToolRequests>(outcome.v)) return "tool_requests";
  return "failed";
}

std::string flag(bool value) { return value ? "true" : "false"; }

// The evidence form a reasoning record asks for: none (0), text (1) or JSON (2).
int evidence_form(const cp::ReasoningRecord& record, bool summary_kept) {
  if (!record.ordered_blocks.empty()) return 2;
  auto every = [&](auto&& test) { return std::all_of(record.blocks.begin(), record.blocks.end(), test); };
  auto type_is = [](const json::value& value, std::string_view type) {
    const json::object* object = value.if_object();
    return object && text_member(*object, "type") == type;
  };
  if (record.provider == "openai-responses") {
    const bool bare = every([&](const json::value& value) {
      if (!type_is(value, "reasoning")) return false;
      const json::value* encrypted = value.as_object().if_contains("encrypted_content");
      return !encrypted || encrypted->is_null() || (encrypted->is_string() && encrypted->as_string().empty());
    });
    return bare ? 0 : 2;
  }
  if (record.provider == "anthropic-messages")
    return summary_kept && every([&](const json::value& value) { return type_is(value, "thinking"); }) ? 1 : 2;
  return 2;
}

}  // namespace

json::value reasoning_evidence_json(const std::vector<cp::ReasoningRecord>& records) {
  json::array out;
  for (const cp::ReasoningRecord& record : records)
    out.push_back(json::object{{"provider", record.provider},
                               {"blocks", json::array(record.blocks.begin(), record.blocks.end())},
                               {"ordered_blocks", json::array(record.ordered_blocks.begin(), record.ordered_blocks.end())}});
  return json::object{{"reasoning_blocks", std::move(out)}};
}

CopilotTurnStream::CopilotTurnStream(cp::InferenceStream inference, bool tools_offered, std::shared_ptr<cp::CopilotClient> client,
                                     std::shared_ptr<const void> keep_alive, std::optional<cp::TeardownWatch> teardown_watch,
                                     std::shared_ptr<ProducedReplies> produced)
    : tools_offered_(tools_offered),
      inference_(std::move(inference)),
      client_(std::move(client)),
      keep_alive_(std::move(keep_alive)),
      teardown_watch_(std::move(teardown_watch)),
      produced_(std::move(produced)) {}

Task<std::optional<TurnStreamItem>> CopilotTurnStream::next() {
  while (true) {
    if (!queue_.empty()) {
      TurnChunk chunk = std::move(queue_.front());
      queue_.pop_front();
      co_return TurnStreamItem(std::move(chunk));
    }
    if (finished_) {
      if (!pending_error_) co_return std::nullopt;
      ProviderError error = std::move(*pending_error_);
      pending_error_.reset();
      co_return TurnStreamItem(std::unexpected(std::move(error)));
    }
    if (observe_teardown_) {
      auto observing = warn_if_teardown_unclean(std::move(*teardown_watch_));
      co_await std::move(observing);
      teardown_watch_.reset();
      observe_teardown_ = false;
      finished_ = true;
      continue;
    }
    auto reading = inference_.next();
    auto item = co_await std::move(reading);
    handle(std::move(item));
  }
}

void CopilotTurnStream::handle(std::optional<cp::InferenceEvent> item) {
  if (!item) {
    if (!terminal_seen_) {
      terminal_seen_ = true;
      close_open_blocks(queue_);
      pending_error_ = typed_error("copilot_stream_closed", "the Copilot event stream ended without a terminal outcome");
      observe_teardown_ = teardown_watch_.has_value();
    }
    if (!observe_teardown_) finished_ = true;
    return;
  }
  if (auto* text = std::get_if<cp::InferenceEvent::TextDelta>(&item->v)) {
    streamed_text_ += text->text;
    push_text_delta(queue_, std::move(text->text));
  } else if (auto* reasoning = std::get_if<cp::InferenceEvent::ReasoningDelta>(&item->v)) {
    streamed_reasoning_ += reasoning->text;
    push_reasoning_delta(queue_, std::move(reasoning->text));
  } else if (auto* usage = std::get_if<cp::InferenceEvent::Usage>(&item->v)) {
    handle_usage(usage->report);
  } else {
    handle_outcome(std::move(std::get<cp::InferenceEvent::Outcome>(item->v).outcome));
  }
}

void CopilotTurnStream::handle_usage(const cp::UsageReport& report) {
  const json::object* payload = report.decoded ? report.decoded->if_object() : nullptr;
  if (payload) {
    const json::value* is_auto = payload->if_contains("isAuto");
    if ((is_auto && is_auto->is_bool() && is_auto->as_bool()) || payload->contains("fusion")) {
      std::string model = trimmed(text_member(*payload, "model"));
      if (model.empty()) model = trimmed(text_member(*payload, "responseModel"));
      if (!model.empty()) {
        core::ServedModelSnapshot served;
        served.model = std::move(model);
        served.route = "fusion";
        if (const json::value* name = payload->if_contains("modelDisplayName"); name && name->is_string())
          served.display_name = std::string(name->as_string());
        served.max_prompt_tokens = limit_of(*payload, "maxPromptTokens");
        served.max_output_tokens = limit_of(*payload, "maxOutputTokens");
        queue_.push_back({TurnChunk::ServedModel{std::move(served)}});
      }
    }
  }
  TurnChunk::Usage usage{};
  usage.input_tokens = saturate(report.input_tokens.value_or(0));
  usage.output_tokens = saturate(report.output_tokens.value_or(0));
  if (report.cache_write_tokens) usage.cache_creation_input_tokens = saturate(*report.cache_write_tokens);
  if (report.cache_read_tokens) usage.cache_read_input_tokens = saturate(*report.cache_read_tokens);
  queue_.push_back({usage});
}

void CopilotTurnStream::handle_outcome(cp::InferenceOutcome outcome) {
  terminal_seen_ = true;
  std::deque<TurnChunk> local;
  const std::string_view label = label_of(outcome);
  auto* completed = std::get_if<cp::InferenceOutcome::Completed>(&outcome.v);
  auto* tools = std::get_if<cp::InferenceOutcome::ToolRequests>(&outcome.v);
  const cp::InferenceOutcome::Failed* failed = outcome.failed();
  const cp::InferenceResult* result = completed ? &completed->result : tools ? &tools->result : nullptr;
  if (completed && !completed->result.text.empty() && produced_) {
    produced_->append(completed->result.text);
  }
  const cp::AttemptRecord& attempt = failed ? failed->attempt : result->attempt;
  const bool ran_tool = failed ? failed->runtime_ran_tool : result->runtime_ran_tool;
  if (attempt.refused_websockets != 0)
    OW_LOG_WARN(kProviderLogTarget,
                "the Copilot runtime attempted to open a WebSocket for this turn's model request; Ostrawind's request boundary "
                "refused the opening",
                {"outcome", std::string(label)}, {"forwarded", std::uint64_t{attempt.forwarded}}, {"refused", std::uint64_t{attempt.refused}},
                {"refused_websockets", std::uint64_t{attempt.refused_websockets}},
                {"cancelled_by_runtime", std::uint64_t{attempt.cancelled_by_runtime}});
  const bool tool_batch = tools && !tools_offered_;
  const bool out_of_bounds = tool_batch || (failed ? ran_tool || attempt.forwarded > 1
                                                   : attempt.refused_websockets != 0 || ran_tool || attempt.forwarded != 1);
  std::optional<ProviderError> outcome_error;
  if (out_of_bounds) {
    outcome_error = typed_error(
        "copilot_runtime_bounds_violated",
        "the Copilot runtime stepped outside Ostrawind's bounds (model requests forwarded: " + std::to_string(attempt.forwarded) +
            ", redispatches refused: " + std::to_string(attempt.refused) + ", WebSocket openings attempted: " +
            std::to_string(attempt.refused_websockets) + ", tool executed by the runtime: " + flag(ran_tool) +
            ", tool requested on a turn that declared none: " + flag(tool_batch) + "), so this turn's output was withheld");
    OW_LOG_ERROR(kProviderLogTarget, "the Copilot runtime stepped outside Ostrawind's bounds; the turn's output was withheld",
                 {"outcome", std::string(label)}, {"forwarded", std::uint64_t{attempt.forwarded}}, {"refused", std::uint64_t{attempt.refused}},
                 {"refused_websockets", std::uint64_t{attempt.refused_websockets}},
                 {"cancelled_by_runtime", std::uint64_t{attempt.cancelled_by_runtime}}, {"saw_tool_execution_complete", ran_tool},
                 {"tool_batch_without_declared_tools", tool_batch},
                 {"original_error", failed ? failed->error.display() : std::string()});
  } else if (result) {
    if (result->text.size() > streamed_text_.size() && result->text.starts_with(streamed_text_)) {
      std::string rest = result->text.substr(streamed_text_.size());
      streamed_text_ += rest;
      push_text_delta(local, std::move(rest));
    }
    if (result->reasoning_text && result->reasoning_text->size() > streamed_reasoning_.size() &&
        result->reasoning_text->starts_with(streamed_reasoning_)) {
      std::string rest = result->reasoning_text->substr(streamed_reasoning_.size());
      streamed_reasoning_ += rest;
      push_reasoning_delta(local, std::move(rest));
    }
    push_reasoning_evidence(local, *result);
  }
  close_open_blocks(local);
  if (failed && !outcome_error) outcome_error = map_copilot_error(failed->error, &failed->attempt);
  if (tools && !out_of_bounds) {
    for (const cp::ModelToolRequest& request : tools->requests) {
      const std::uint32_t index = take_index();
      local.push_back({TurnChunk::BlockStart{index, ContentBlockKind{ContentBlockKind::ToolUse{request.call_id, request.name, std::nullopt}}}});
      local.push_back({TurnChunk::Delta{index, BlockDeltaPayload{BlockDeltaPayload::ToolUseInput{json::serialize(request.arguments)}}}});
      local.push_back({TurnChunk::BlockStop{index}});
    }
  }
  for (TurnChunk& chunk : local) queue_.push_back(std::move(chunk));
  pending_error_ = std::move(outcome_error);
  observe_teardown_ = teardown_watch_.has_value();
  if (!observe_teardown_) finished_ = true;
}

void CopilotTurnStream::push_reasoning_evidence(std::deque<TurnChunk>& queue, const cp::InferenceResult& result) {
  std::optional<std::string> summary;
  if (result.reasoning_text && !result.reasoning_text->empty()) summary = result.reasoning_text;
  std::optional<core::CopilotReasoningPayloadV1> payload;
  auto tagged = [&] { return core::CopilotReasoningPayloadV1::tagged(result.provider_id, reasoning_evidence_json(result.reasoning_records)); };
  if (result.bounds_exceeded) {
    payload = tagged();
  } else if (result.reasoning_records.empty()) {
    if (summary) payload = tagged();
  } else {
    const bool all_anthropic = std::all_of(result.reasoning_records.begin(), result.reasoning_records.end(),
                                           [](const cp::ReasoningRecord& record) { return record.provider == "anthropic-messages"; });
    if (!all_anthropic) summary.reset();
    int form = 0;
    for (const cp::ReasoningRecord& record : result.reasoning_records) form = std::max(form, evidence_form(record, summary.has_value()));
    if (form == 1) payload = core::CopilotReasoningPayloadV1{core::CopilotReasoningPayloadV1::SessionBound{*summary}};
    if (form == 2) payload = tagged();
  }
  if (!payload) return;
  const std::uint32_t index = open_reasoning_block(queue);
  queue.push_back({TurnChunk::Delta{index, BlockDeltaPayload{BlockDeltaPayload::CopilotReasoningEvidence{std::move(*payload)}}}});
}

std::uint32_t CopilotTurnStream::take_index() {
  const std::uint32_t index = next_index_;
  if (next_index_ != std::numeric_limits<std::uint32_t>::max()) ++next_index_;
  return index;
}

void CopilotTurnStream::push_text_delta(std::deque<TurnChunk>& queue, std::string text) {
  if (!text_block_.open) {
    text_block_ = {true, take_index()};
    queue.push_back({TurnChunk::BlockStart{text_block_.index, ContentBlockKind{ContentBlockKind::Text{}}}});
  }
  queue.push_back({TurnChunk::Delta{text_block_.index, BlockDeltaPayload{BlockDeltaPayload::Text{std::move(text)}}}});
}

std::uint32_t CopilotTurnStream::open_reasoning_block(std::deque<TurnChunk>& queue) {
  if (!reasoning_block_.open) {
    reasoning_block_ = {true, take_index()};
    queue.push_back({TurnChunk::BlockStart{reasoning_block_.index, ContentBlockKind{ContentBlockKind::CopilotReasoning{}}}});
  }
  return reasoning_block_.index;
}

void CopilotTurnStream::push_reasoning_delta(std::deque<TurnChunk>& queue, std::string text) {
  const std::uint32_t index = open_reasoning_block(queue);
  queue.push_back({TurnChunk::Delta{index, BlockDeltaPayload{BlockDeltaPayload::CopilotReasoningText{std::move(text)}}}});
}

void CopilotTurnStream::close_open_blocks(std::deque<TurnChunk>& queue) {
  for (Block* block : {&reasoning_block_, &text_block_}) {
    if (!block->open) continue;
    queue.push_back({TurnChunk::BlockStop{block->index}});
    block->open = false;
  }
}

}  // namespace ow::providers::copilot
