#include "providers/openai_responses/events.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "providers/openai_responses/errors.hpp"
#include "providers/outcome.hpp"

namespace ow::providers::openai_responses {

namespace {

constexpr std::string_view kEventsTarget = "ostrawind_providers::openai::stream";
constexpr std::string_view kToolCallTarget = "openai_responses.tool_call";

using core::TurnChunk;
using Payload = core::BlockDeltaPayload;
using Kind = core::ContentBlockKind;
using Status = core::InferenceCompletionStatusKnown;

struct Handler {
  std::vector<HandlerItem>& out;
  std::string_view provider;
  ResponsesHandlerState& state;
  const core::ResolvedSelectionV1& selection;

  ResponsesStreamTracker& tracker() { return state.tracker; }

  void chunk(TurnChunk c) { out.push_back(HandlerItem{std::move(c)}); }
  void delta(std::uint32_t index, Payload payload) { chunk(TurnChunk{TurnChunk::Delta{index, std::move(payload)}}); }
  void fail(core::ProviderError error) { out.push_back(HandlerItem{std::move(error)}); }
  void malformed(std::string detail) { fail(core::ProviderError{core::ProviderError::ProtocolMalformed{std::move(detail)}}); }

  // The kind of the announced, not skipped, block.
  const Kind* block(std::uint32_t index) const {
    auto it = state.blocks.find(index);
    if (it == state.blocks.end() || it->second.skipped) return nullptr;
    return &it->second.kind;
  }
  bool is_reasoning(const Kind* kind) const {
    return kind && (std::holds_alternative<Kind::Thinking>(kind->value) ||
                    std::holds_alternative<Kind::OpenAiReasoningOpaque>(kind->value));
  }
  // Thinking text for a thinking block, a reasoning summary for every other kind.
  void summary_delta(std::uint32_t index, std::string text) {
    const Kind* kind = block(index);
    if (kind && std::holds_alternative<Kind::Thinking>(kind->value))
      delta(index, Payload{Payload::Thinking{std::move(text)}});
    else
      delta(index, Payload{Payload::OpenAiReasoningSummary{std::move(text)}});
  }

  // Done summaries of the item (below `bound` when given) that never streamed.
  void summary_backfill(std::uint32_t index, std::optional<std::uint32_t> bound) {
    if (!is_reasoning(block(index))) return;
    auto& t = tracker();
    bool emitted = t.summary_text_emitted[index];
    bool any = false;
    std::vector<PartKey> settled;
    for (auto it = t.done_summaries.lower_bound({index, 0}); it != t.done_summaries.end() && it->first.first == index; ++it) {
      if (bound && it->first.second >= *bound) break;
      auto streamed = t.streamed_summaries.find(it->first);
      if (streamed != t.streamed_summaries.end() && !streamed->second.empty()) {
        settled.push_back(it->first);
        continue;
      }
      if (it->second.empty()) continue;
      if (emitted) summary_delta(index, "\n");
      summary_delta(index, it->second);
      emitted = true;
      any = true;
      settled.push_back(it->first);
    }
    if (any) t.summary_text_emitted[index] = true;
    for (const auto& key : settled) t.done_summaries.erase(key);
  }

  void text_backfill(std::uint32_t index) {
    auto& t = tracker();
    bool emitted = t.text_delta_seen[index];
    for (auto it = t.done_texts.lower_bound({index, 0}); it != t.done_texts.end() && it->first.first == index; ++it) {
      auto streamed = t.streamed_texts.find(it->first);
      if (streamed != t.streamed_texts.end() && !streamed->second.empty()) continue;
      if (it->second.empty()) continue;
      if (emitted) delta(index, Payload{Payload::Text{"\n"}});
      delta(index, Payload{Payload::Text{it->second}});
      emitted = true;
    }
  }

  void forget(std::uint32_t index) {
    auto& t = tracker();
    for (auto* parts : {&t.done_texts, &t.done_summaries, &t.streamed_texts, &t.streamed_summaries}) {
      auto it = parts->lower_bound({index, 0});
      while (it != parts->end() && it->first.first == index) it = parts->erase(it);
    }
    t.current_content_part.erase(index);
    t.current_summary_part.erase(index);
    t.text_delta_seen.erase(index);
    t.summary_delta_seen.erase(index);
    t.summary_text_emitted.erase(index);
    t.part_has_text.erase(index);
  }

  void item_added(const event::OutputItemAdded& e) {
    const OutputItemDescriptor& item = e.item;
    std::optional<Kind> kind;
    if (item.type == "function_call") {
      if (!item.call_id || item.call_id->empty())
        return malformed("function_call output_item.added missing non-empty `call_id`");
      if (!item.name || item.name->empty()) return malformed("function_call output_item.added missing non-empty `name`");
      kind = Kind{Kind::ToolUse{*item.call_id, *item.name, std::nullopt}};
      OW_LOG_DEBUG(kToolCallTarget, "OW-212: tool_use block created on output_item.added", {"output_index", e.output_index},
                   {"tool_name", *item.name}, {"tool_id", *item.call_id}, {"item_has_arguments", item.arguments.has_value()});
    } else if (item.type == "reasoning") {
      if (item.encrypted_content) {
        if (!item.id || item.id->empty()) return malformed("opaque reasoning output_item.added missing non-empty `id`");
        kind = Kind{Kind::OpenAiReasoningOpaque{}};
      } else {
        kind = Kind{Kind::Thinking{}};
      }
    } else if (item.type == "message") {
      kind = Kind{Kind::Text{}};
    } else {
      OW_LOG_DEBUG(kEventsTarget, "ignoring unknown OpenAI output item kind", {"kind", item.type});
      state.blocks[e.output_index] = BlockState{true, Kind{Kind::Text{}}};
      return;
    }
    state.blocks[e.output_index] = BlockState{false, *kind};
    chunk(TurnChunk{TurnChunk::BlockStart{e.output_index, std::move(*kind)}});
    if (item.encrypted_content && item.type == "reasoning")
      delta(e.output_index, Payload{Payload::OpenAiReasoningOpaque{*item.id, *item.encrypted_content}});
  }

  std::string resolve_arguments(std::uint32_t index, const Kind::ToolUse& use, const std::optional<OutputItemDescriptor>& item,
                                const std::optional<std::string>& done_event, const std::optional<std::string>& accumulated) {
    const std::optional<std::string> done_args = item ? item->arguments : std::nullopt;
    OW_LOG_DEBUG(kToolCallTarget, "OW-212: output_item.done resolving tool_use arguments", {"output_index", index},
                 {"tool_name", use.name}, {"tool_id", use.id}, {"has_done_args", done_args.has_value()},
                 {"done_args_len", done_args ? done_args->size() : 0}, {"has_done_event_args", done_event.has_value()},
                 {"done_event_args_len", done_event ? done_event->size() : 0}, {"has_accumulated", accumulated.has_value()},
                 {"accumulated_len", accumulated ? accumulated->size() : 0});
    if (done_args && !done_args->empty()) return *done_args;
    if (done_event && !done_event->empty()) {
      OW_LOG_WARN(kEventsTarget,
                  "OpenAI Responses output_item.done had no arguments; using complete arguments from "
                  "function_call_arguments.done event",
                  {"tool_name", use.name}, {"call_id", use.id}, {"args_len", done_event->size()});
      return *done_event;
    }
    if (accumulated) {
      OW_LOG_WARN(kEventsTarget,
                  "OpenAI Responses output_item.done had no arguments; using accumulated delta fragments as fallback "
                  "for tool call",
                  {"tool_name", use.name}, {"call_id", use.id}, {"accumulated_len", accumulated->size()});
      return *accumulated;
    }
    OW_LOG_DEBUG(kEventsTarget,
                 "OpenAI Responses output_item.done had no arguments and no delta fragments were accumulated; tool input "
                 "will be empty",
                 {"tool_name", use.name}, {"call_id", use.id});
    return {};
  }

  void item_done(const event::OutputItemDone& e) {
    const std::uint32_t index = e.output_index;
    std::optional<std::string> accumulated, done_event;
    if (auto it = state.argument_fragments.find(index); it != state.argument_fragments.end()) {
      accumulated = std::move(it->second);
      state.argument_fragments.erase(it);
    }
    if (auto it = state.completed_arguments.find(index); it != state.completed_arguments.end()) {
      done_event = std::move(it->second);
      state.completed_arguments.erase(it);
    }
    auto found = state.blocks.find(index);
    if (found == state.blocks.end()) {
      forget(index);
      OW_LOG_DEBUG(kToolCallTarget, "OW-212: output_item.done found no block_state for output_index — block was never tracked",
                   {"output_index", index}, {"has_accumulated_args", accumulated.has_value()},
                   {"has_done_event_args", done_event.has_value()});
      return;
    }
    if (found->second.skipped) {
      state.blocks.erase(found);
      forget(index);
      OW_LOG_DEBUG(kToolCallTarget, "OW-212: output_item.done for Skipped block — no chunks emitted", {"output_index", index});
      return;
    }
    const Kind kind = found->second.kind;
    if (const auto* use = std::get_if<Kind::ToolUse>(&kind.value)) {
      delta(index, Payload{Payload::ToolUseInput{resolve_arguments(index, *use, e.item, done_event, accumulated)}});
    } else if (std::holds_alternative<Kind::Text>(kind.value)) {
      text_backfill(index);
    } else {
      summary_backfill(index, std::nullopt);
    }
    state.blocks.erase(index);
    forget(index);
    chunk(TurnChunk{TurnChunk::BlockStop{index}});
  }

  template <class Payload>
  void terminal(const std::optional<Payload>& response, std::string_view event_name, Status status) {
    auto& t = tracker();
    const OpenAiUsage* usage = response && response->usage ? &*response->usage : nullptr;
    if (usage) t.record_usage(*usage);
    std::optional<std::string> response_id = response && response->id ? response->id : t.response_id;
    if (!usage) {
      OW_LOG_WARN(kEventsTarget,
                  fmt::format("OpenAI Responses-API emitted {} without a usage object; threshold-trigger compaction will "
                              "not observe this turn",
                              event_name));
    } else {
      const std::optional<std::uint32_t> cached =
          usage->input_tokens_details ? usage->input_tokens_details->cached_tokens : std::nullopt;
      const std::uint32_t non_cached = cached ? (usage->input_tokens > *cached ? usage->input_tokens - *cached : 0)
                                              : usage->input_tokens;
      OW_LOG_DEBUG(kEventsTarget, "OpenAI Responses-API usage at end of turn", {"provider", provider}, {"event", event_name},
                   {"input_tokens", usage->input_tokens}, {"output_tokens", usage->output_tokens},
                   {"cached_tokens", cached.value_or(0)}, {"non_cached_input_tokens", non_cached});
      chunk(TurnChunk{TurnChunk::Usage{usage->input_tokens, usage->output_tokens, std::nullopt, cached, response_id}});
    }
    if (response) {
      std::optional<std::string_view> served;
      if (response->service_tier) served = *response->service_tier;
      auto outcome = outcome::terminal_outcome(selection, core::InferenceCompletionStatus{status}, "service_tier", served);
      if (outcome)
        chunk(TurnChunk{TurnChunk::InferenceOutcome{std::move(*outcome)}});
      else
        OW_LOG_WARN(kEventsTarget, "OpenAI Responses-API terminal event could not construct a bounded inference outcome");
    }
    out.push_back(HandlerItem{EndOfStream{}});
  }

  void operator()(event::ResponseCreated& e) { created(e.response); }
  void operator()(event::ResponseInProgress& e) { created(e.response); }
  void created(const std::optional<ResponseCreatedPayload>& response) {
    if (response && response->id && !tracker().response_id) tracker().response_id = response->id;
  }
  void operator()(event::ResponseMetadata&) {}
  void operator()(event::ContentPartDone&) {}
  void operator()(event::SummaryPartDone&) {}
  void operator()(event::ContentPartAdded& e) { tracker().current_content_part[e.output_index] = e.content_index; }
  void operator()(event::OutputTextDone& e) { tracker().done_texts[{e.output_index, e.content_index}] = std::move(e.text); }
  void operator()(event::SummaryTextDone& e) {
    tracker().done_summaries[{e.output_index, e.summary_index}] = std::move(e.text);
  }
  void operator()(event::OutputItemAdded& e) { item_added(e); }
  void operator()(event::OutputTextDelta& e) {
    auto& t = tracker();
    auto part = t.current_content_part.find(e.output_index);
    const std::uint32_t content_index = part == t.current_content_part.end() ? 0 : part->second;
    t.streamed_texts[{e.output_index, content_index}] += e.delta;
    t.text_delta_seen[e.output_index] = true;
    const Kind* kind = block(e.output_index);
    if (kind && std::holds_alternative<Kind::Text>(kind->value)) delta(e.output_index, Payload{Payload::Text{std::move(e.delta)}});
  }
  void operator()(event::SummaryPartAdded& e) {
    if (!e.summary_index) return;
    summary_backfill(e.output_index, e.summary_index);
    tracker().current_summary_part[e.output_index] = *e.summary_index;
    tracker().part_has_text[e.output_index] = false;
  }
  void operator()(event::SummaryTextDelta& e) {
    if (e.delta.empty()) return;
    auto& t = tracker();
    const std::uint32_t index = e.output_index;
    auto part = t.current_summary_part.find(index);
    const std::uint32_t summary_index = part == t.current_summary_part.end() ? 0 : part->second;
    summary_backfill(index, summary_index);
    const Kind* kind = block(index);
    if (!t.part_has_text[index] && t.summary_text_emitted[index] && is_reasoning(kind)) summary_delta(index, "\n");
    t.streamed_summaries[{index, summary_index}] += e.delta;
    t.summary_delta_seen[index] = true;
    t.summary_text_emitted[index] = true;
    t.part_has_text[index] = true;
    if (is_reasoning(kind)) summary_delta(index, std::move(e.delta));
  }
  void operator()(event::ArgumentsDelta& e) {
    auto [it, first] = state.argument_fragments.try_emplace(e.output_index);
    if (first)
      OW_LOG_DEBUG(kToolCallTarget, "OW-212: function_call_arguments.delta received", {"output_index", e.output_index},
                   {"first_fragment_len", e.delta.size()});
    it->second += e.delta;
  }
  void operator()(event::ArgumentsDone& e) {
    std::string arguments = e.arguments.value_or("");
    OW_LOG_DEBUG(kToolCallTarget, "OW-212: function_call_arguments.done received", {"output_index", e.output_index},
                 {"args_len", arguments.size()});
    state.completed_arguments[e.output_index] = std::move(arguments);
  }
  void operator()(event::OutputItemDone& e) { item_done(e); }
  void operator()(event::ResponseCompleted& e) {
    tracker().terminal_event = "response.completed";
    terminal(e.response, "response.completed", Status::Completed);
  }
  void operator()(event::ResponseIncomplete& e) {
    if (e.response) {
      std::optional<std::string> reason;
      if (e.response->incomplete_details) reason = e.response->incomplete_details->reason;
      OW_LOG_WARN(kEventsTarget,
                  "OpenAI Responses-API response.incomplete — response may have been truncated due to output token "
                  "limits or other constraints",
                  {"provider", provider}, {"status", e.response->status.value_or("")}, {"reason", reason.value_or("")});
    }
    tracker().terminal_event = "response.incomplete";
    terminal(e.response, "response.incomplete", Status::Incomplete);
  }
  void operator()(event::ResponseFailed& e) {
    auto& t = tracker();
    t.terminal_event = "response.failed";
    std::optional<OpenAiErrorBody> error = std::move(e.error);
    if (e.response) {
      if (e.response->id && !t.response_id) t.response_id = e.response->id;
      if (e.response->usage) t.record_usage(*e.response->usage);
      if (!error) error = std::move(e.response->error);
    }
    fail(error_from_event_body(error, "response.failed"));
  }
  void operator()(event::Error& e) {
    tracker().terminal_event = "error";
    std::optional<OpenAiErrorBody> error = std::move(e.error);
    if (!error && e.message) error = OpenAiErrorBody{e.code, *e.message};
    else if (!error && e.code && !e.code->empty()) error = OpenAiErrorBody{e.code, ""};
    fail(error_from_event_body(error, "error"));
  }
};

}  // namespace

void ResponsesStreamTracker::record_usage(const OpenAiUsage& usage) {
  reasoning_tokens = usage.output_tokens_details ? usage.output_tokens_details->reasoning_tokens : std::nullopt;
  output_tokens = usage.output_tokens;
  input_tokens = usage.input_tokens;
  cached_tokens = usage.input_tokens_details ? usage.input_tokens_details->cached_tokens : std::nullopt;
  cache_write_tokens = usage.input_tokens_details ? usage.input_tokens_details->cache_write_tokens : std::nullopt;
}

void handle_event(std::vector<HandlerItem>& out, OpenAiEvent event, std::string_view provider,
                  ResponsesHandlerState& state, const core::ResolvedSelectionV1& selection) {
  Handler handler{out, provider, state, selection};
  std::visit(handler, event.v);
}

}  // namespace ow::providers::openai_responses
