#include "providers/anthropic/stream.hpp"

#include <deque>
#include <limits>
#include <map>

#include <boost/json/object.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "providers/bounds.hpp"
#include "providers/anthropic/errors.hpp"
#include "providers/event_source.hpp"
#include "providers/outcome.hpp"
#include "providers/sse_unknown_event.hpp"

namespace ow::providers::anthropic {

namespace {

constexpr std::string_view kStreamTarget = "ostrawind_providers::anthropic::stream";

using core::TurnChunk;

core::ContentBlockKind started_kind(const ContentBlockStartPayload& payload) {
  using P = ContentBlockStartPayload;
  using K = core::ContentBlockKind;
  if (const auto* tool = std::get_if<P::ToolUse>(&payload.v)) return K{K::ToolUse{tool->id, tool->name, std::nullopt}};
  if (std::holds_alternative<P::Thinking>(payload.v)) return K{K::Thinking{}};
  if (std::holds_alternative<P::RedactedThinking>(payload.v)) return K{K::RedactedThinking{}};
  return K{K::Text{}};
}

class MessagesStream final : public TurnStream {
 public:
  MessagesStream(EventSource source, std::string label, std::string model, core::ResolvedSelectionV1 selection)
      : source_(std::move(source)), label_(std::move(label)), model_(std::move(model)), selection_(std::move(selection)) {}

  Task<std::optional<TurnStreamItem>> next() override;

 private:
  void emit(TurnChunk chunk) {
    emitted_chunk_count_ = saturating_add<std::uint64_t>(emitted_chunk_count_, 1);
    pending_.emplace_back(std::move(chunk));
  }
  void finish() {
    done_ = true;
    source_.reset();
  }
  // Acts on one message's data; an error ends the stream.
  std::optional<core::ProviderError> handle(const std::string& data);
  void handle_event(const AnthropicEvent& event, const std::string& data);

  std::optional<EventSource> source_;
  std::string label_;
  std::string model_;
  core::ResolvedSelectionV1 selection_;
  std::uint64_t event_count_ = 0;
  std::uint64_t emitted_chunk_count_ = 0;
  bool message_stop_seen_ = false;
  bool refusal_emitted_ = false;
  bool done_ = false;
  AnthropicUsageEmission usage_;
  std::deque<TurnStreamItem> pending_;
};

Task<std::optional<TurnStreamItem>> MessagesStream::next() {
  for (;;) {
    if (!pending_.empty()) {
      TurnStreamItem item = std::move(pending_.front());
      pending_.pop_front();
      co_return item;
    }
    if (done_) co_return std::nullopt;
    EventSourceItem item = co_await source_->next();
    if (std::holds_alternative<EventSourceItem::Opened>(item.v)) {
      OW_LOG_DEBUG(kStreamTarget, "Anthropic event source opened", {"model", model_}, {"trace_label", label_});
      continue;
    }
    if (std::holds_alternative<EventSourceItem::Ended>(item.v)) {
      finish();
      if (message_stop_seen_) co_return std::nullopt;
      OW_LOG_DEBUG(kStreamTarget, "Anthropic event source ended before message_stop", {"model", model_},
                   {"trace_label", label_}, {"event_count", event_count_}, {"emitted_chunk_count", emitted_chunk_count_});
      co_return TurnStreamItem(std::unexpect, core::ProviderError{core::ProviderError::Transport{
                                                  "stream ended before message_stop", core::TransportKind::other, std::nullopt}});
    }
    if (auto* failed = std::get_if<EventSourceItem::Failed>(&item.v)) {
      finish();
      OW_LOG_DEBUG(kStreamTarget, "Anthropic event source error", {"model", model_}, {"trace_label", label_},
                   {"event_count", event_count_}, {"emitted_chunk_count", emitted_chunk_count_},
                   {"error", failed->error.display()});
      core::ProviderError error = co_await map_event_source_error(std::move(failed->error));
      co_return TurnStreamItem(std::unexpect, std::move(error));
    }
    const std::string& data = std::get<EventSourceItem::Message>(item.v).data;
    if (auto error = handle(data)) {
      finish();
      pending_.emplace_back(std::unexpect, std::move(*error));
    }
  }
}

std::optional<core::ProviderError> MessagesStream::handle(const std::string& data) {
  event_count_ = saturating_add<std::uint64_t>(event_count_, 1);
  OW_LOG_TRACE(kStreamTarget, "received Anthropic SSE message", {"model", model_}, {"trace_label", label_},
               {"event_count", event_count_}, {"data_len", data.size()});
  if (is_sse_control_noise(data)) {
    OW_LOG_TRACE(kStreamTarget, "ignoring OpenRouter SSE control noise", {"model", model_}, {"trace_label", label_},
                 {"event_count", event_count_});
    return std::nullopt;
  }
  auto event = rl::try_from_json<AnthropicEvent>(data);
  if (!event)
    return core::ProviderError{
        core::ProviderError::ProtocolMalformed{std::string("failed to parse Anthropic SSE event: ").append(event.error().display())}};
  OW_LOG_TRACE(kStreamTarget, "decoded Anthropic SSE event", {"model", model_}, {"trace_label", label_},
               {"event_count", event_count_}, {"event_type", event_type_name(*event)});
  if (const auto* error = std::get_if<AnthropicEvent::Error>(&event->v)) {
    OW_LOG_DEBUG(kStreamTarget, "Anthropic stream returned error event", {"model", model_}, {"trace_label", label_},
                 {"event_count", event_count_}, {"emitted_chunk_count", emitted_chunk_count_},
                 {"error_type", error->error.type});
    return map_anthropic_error(error->error);
  }
  handle_event(*event, data);
  return std::nullopt;
}

void MessagesStream::handle_event(const AnthropicEvent& event, const std::string& data) {
  using E = AnthropicEvent;
  if (const auto* start = std::get_if<E::MessageStart>(&event.v)) {
    if (auto summary = input_transformations_summary(start->message.input_transformations))
      OW_LOG_INFO(kStreamTarget, "Anthropic dropped thinking blocks during input transformation",
                  {"event", "anthropic.input_transformations"}, {"summary", *summary});
    emit(TurnChunk{usage_.message_start(start->message.usage)});
  } else if (const auto* block = std::get_if<E::ContentBlockStart>(&event.v)) {
    emit(TurnChunk{TurnChunk::BlockStart{block->index, started_kind(block->content_block)}});
  } else if (const auto* delta = std::get_if<E::ContentBlockDelta>(&event.v)) {
    if (auto chunk = map_delta(delta->index, delta->delta))
      emit(std::move(*chunk));
    else
      sse_unknown_event::log_anthropic_unknown_event(label_, model_, data, "content_block_delta");
  } else if (const auto* stop = std::get_if<E::ContentBlockStop>(&event.v)) {
    emit(TurnChunk{TurnChunk::BlockStop{stop->index}});
  } else if (const auto* message_delta = std::get_if<E::MessageDelta>(&event.v)) {
    const auto& d = message_delta->delta;
    if (d && d->stop_reason == "refusal" && !refusal_emitted_) {
      refusal_emitted_ = true;
      std::optional<std::string> reason;
      if (d->stop_details && d->stop_details->category) reason = bound_refusal_reason(*d->stop_details->category);
      emit(TurnChunk{TurnChunk::Refusal{std::move(reason)}});
    }
    emit(TurnChunk{usage_.message_delta(message_delta->usage)});
  } else if (std::holds_alternative<E::MessageStop>(event.v)) {
    message_stop_seen_ = true;
    OW_LOG_DEBUG(kStreamTarget, "Anthropic stream reached message_stop", {"model", model_}, {"trace_label", label_},
                 {"event_count", event_count_}, {"emitted_chunk_count", emitted_chunk_count_});
    std::optional<std::string_view> speed;
    if (usage_.served_speed()) speed = *usage_.served_speed();
    auto outcome = outcome::terminal_outcome(
        selection_, core::InferenceCompletionStatus{core::InferenceCompletionStatusKnown::Completed}, "speed", speed);
    if (outcome)
      pending_.emplace_back(TurnChunk{TurnChunk::InferenceOutcome{std::move(*outcome)}});
    else
      OW_LOG_WARN(kStreamTarget, "Anthropic message_stop could not construct a bounded inference outcome", {"model", model_},
                  {"trace_label", label_});
    finish();
  } else if (std::holds_alternative<E::Unknown>(event.v)) {
    sse_unknown_event::log_anthropic_unknown_event(label_, model_, data, "unknown");
  }
}

}  // namespace

void AnthropicUsageEmission::note_speed(const std::optional<std::string>& speed) {
  if (!speed_ && speed) speed_ = speed;
}

TurnChunk::Usage AnthropicUsageEmission::message_start(const AnthropicUsage& usage) {
  note_speed(usage.speed);
  input_ = saturating_add(input_, usage.input_tokens);
  output_ = saturating_add(output_, usage.output_tokens);
  if (usage.cache_creation_input_tokens) cache_creation_ = saturating_add(cache_creation_, *usage.cache_creation_input_tokens);
  if (usage.cache_read_input_tokens) cache_read_ = saturating_add(cache_read_, *usage.cache_read_input_tokens);
  return TurnChunk::Usage{usage.input_tokens, usage.output_tokens, usage.cache_creation_input_tokens,
                          usage.cache_read_input_tokens, std::nullopt};
}

TurnChunk::Usage AnthropicUsageEmission::message_delta(const AnthropicDeltaUsage& usage) {
  note_speed(usage.speed);
  TurnChunk::Usage out{usage_increment(input_, usage.input_tokens), usage_increment(output_, usage.output_tokens), std::nullopt,
                       std::nullopt, std::nullopt};
  if (usage.cache_creation_input_tokens)
    out.cache_creation_input_tokens = usage_increment(cache_creation_, *usage.cache_creation_input_tokens);
  if (usage.cache_read_input_tokens) out.cache_read_input_tokens = usage_increment(cache_read_, *usage.cache_read_input_tokens);
  return out;
}

bool is_sse_control_noise(std::string_view data) {
  const std::string_view trimmed = base::trim_unicode_whitespace(data);
  return trimmed.empty() || trimmed == "[DONE]" || trimmed.starts_with(':');
}

std::optional<std::string> input_transformations_summary(const std::vector<rl::Json>& items) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto& object = item.get_object();
    const auto* type = object.if_contains("type");
    if (!type || !type->is_string()) continue;
    if (type->get_string() == "thinking_dropped") {
      const auto* reason = object.if_contains("reason");
      if (reason && reason->is_string() &&
          (reason->get_string() == "model_binding_mismatch" || reason->get_string() == "prefix_binding_mismatch"))
        ++counts[std::string(reason->get_string())];
    } else if (type->get_string() == "thinking_mismatch_allowed") {
      ++counts["thinking_mismatch_allowed"];
    }
  }
  if (counts.empty()) return std::nullopt;
  std::string out;
  for (const auto& [label, n] : counts) {
    if (!out.empty()) out += ',';
    out.append(label).append("=").append(std::to_string(n));
  }
  return out;
}

std::string_view event_type_name(const AnthropicEvent& event) {
  static constexpr std::string_view kNames[] = {"message_start", "content_block_start", "content_block_delta",
                                                "content_block_stop", "message_delta", "message_stop",
                                                "ping", "error", "unknown"};
  return kNames[event.v.index()];
}

std::optional<TurnChunk> map_delta(std::uint32_t index, const ContentBlockDeltaPayload& delta) {
  using D = ContentBlockDeltaPayload;
  using P = core::BlockDeltaPayload;
  if (const auto* d = std::get_if<D::TextDelta>(&delta.v)) return TurnChunk{TurnChunk::Delta{index, P{P::Text{d->text}}}};
  if (const auto* d = std::get_if<D::InputJsonDelta>(&delta.v))
    return TurnChunk{TurnChunk::Delta{index, P{P::ToolUseInput{d->partial_json}}}};
  if (const auto* d = std::get_if<D::ThinkingDelta>(&delta.v))
    return TurnChunk{TurnChunk::Delta{index, P{P::Thinking{d->thinking}}}};
  if (const auto* d = std::get_if<D::SignatureDelta>(&delta.v))
    return TurnChunk{TurnChunk::Delta{index, P{P::SignatureDelta{d->signature}}}};
  OW_LOG_DEBUG(kStreamTarget, "ignoring unknown Anthropic content_block_delta type", {"index", index});
  return std::nullopt;
}

TurnStreamPtr open_messages_stream(httpc::Client client, httpc::Request request, std::string label, std::string model,
                                   core::ResolvedSelectionV1 selection) {
  return std::make_unique<MessagesStream>(EventSource(std::move(client), std::move(request)), std::move(label),
                                          std::move(model), std::move(selection));
}

}  // namespace ow::providers::anthropic
