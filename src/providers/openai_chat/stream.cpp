#include "providers/openai_chat/stream.hpp"

#include <limits>
#include <random>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "providers/bounds.hpp"
#include "providers/channel_stream.hpp"
#include "providers/openai_chat/errors.hpp"
#include "providers/outcome.hpp"
#include "providers/sse_unknown_event.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace ow::providers::openai_chat {

namespace {

constexpr std::string_view kStreamTarget = "ostrawind_providers::openai_chat::stream";
constexpr std::string_view kToolCallTarget = "chat_completions.tool_call_delta";

using core::TurnChunk;
using Status = core::InferenceCompletionStatusKnown;

std::uint32_t open_block(ChatStreamState& state, OpenBlock& block, core::ContentBlockKind kind,
                         std::vector<TurnChunk>& out) {
  if (!block.open) {
    block.open = true;
    block.index = state.next_block_index++;
    out.push_back(TurnChunk{TurnChunk::BlockStart{block.index, std::move(kind)}});
  }
  return block.index;
}

void convert_tool_call(ChatStreamState& state, ChatToolCallDelta call, std::size_t position, std::vector<TurnChunk>& out) {
  const std::uint32_t key =
      call.index ? *call.index : static_cast<std::uint32_t>(std::min<std::size_t>(position, std::numeric_limits<std::uint32_t>::max()));
  const std::string arguments = call.function && call.function->arguments ? *call.function->arguments : std::string();
  OW_LOG_DEBUG(kToolCallTarget, "OW-212: tool call delta received from SSE stream", {"tool_index", key},
               {"tool_id", call.id.value_or("")},
               {"tool_name", call.function && call.function->name ? *call.function->name : std::string()},
               {"args_len", arguments.size()}, {"args_preview", first_chars(arguments, 120)},
               {"has_extra_content", call.extra_content.has_value()});
  ToolCallAccumulator& acc = state.tool_calls[key];
  if (call.id && !call.id->empty()) acc.id = std::move(call.id);
  if (call.function && call.function->name && !call.function->name->empty()) acc.name = std::move(call.function->name);
  if (!arguments.empty()) acc.pending_fragments.push_back(arguments);
  if (call.extra_content) {
    boost::json::object metadata;
    metadata["extra_content"] = std::move(*call.extra_content);
    acc.provider_metadata = rl::Json(std::move(metadata));
  }
  if (!acc.started && acc.id && acc.name) {
    acc.started = true;
    acc.block_index = state.next_block_index++;
    out.push_back(TurnChunk{TurnChunk::BlockStart{
        acc.block_index, core::ContentBlockKind{core::ContentBlockKind::ToolUse{*acc.id, *acc.name, acc.provider_metadata}}}});
  }
  if (acc.started) {
    for (auto& fragment : acc.pending_fragments)
      out.push_back(TurnChunk{TurnChunk::Delta{
          acc.block_index, core::BlockDeltaPayload{core::BlockDeltaPayload::ToolUseInput{std::move(fragment)}}}});
    acc.pending_fragments.clear();
  }
}

core::BoundedRequestOptionString bounded_or_unknown(const std::string& text) {
  auto b = core::BoundedRequestOptionString::make(text);
  return b ? std::move(*b) : *core::BoundedRequestOptionString::make("unknown");
}

core::NormalizedInterpretation deepinfra_interpretation(const std::string& requested, const std::string& served) {
  using K = core::NormalizedInterpretationKnown;
  if (requested == served) return {K::Equivalent};
  auto rank = [](const std::string& tier) -> int { return tier == "default" ? 0 : tier == "priority" ? 1 : -1; };
  const int r = rank(requested), s = rank(served);
  if (r >= 0 && s >= 0) return {s > r ? K::Upgraded : K::Downgraded};
  return core::normalized_interpretation(bounded_or_unknown(served));
}

// The task's state: the source, the queue, the counters and the conversion.
struct Parser {
  EventSource source;
  TurnStreamSender tx;
  std::string provider;
  std::string trace_label;
  std::string model;
  core::ResolvedSelectionV1 selection;
  bool context_phrase_matching = true;
  ParserForm form = ParserForm::generic;
  std::optional<DeepInfraOutcomeContext> deepinfra;
  std::mt19937_64 rng;
  ChatStreamState state;
  std::uint64_t event_count = 0;
  std::uint64_t emitted_chunk_count = 0;

  void log(std::string_view message) {
    OW_LOG_DEBUG(kStreamTarget, message, {"provider", provider}, {"model", model}, {"trace_label", trace_label},
                 {"event_count", event_count}, {"emitted_chunk_count", emitted_chunk_count});
  }
  std::optional<core::InferenceOutcomeV1> outcome(Status status) {
    if (!deepinfra) return std::nullopt;
    return deepinfra_outcome(*deepinfra, status);
  }
};

std::string finish_reasons_text(const ChatCompletionsChunk& chunk) {
  std::string out = "[";
  for (const auto& choice : chunk.choices) {
    if (out.size() > 1) out += ',';
    out += choice.finish_reason ? core::debug_quote(*choice.finish_reason) : std::string("null");
  }
  out += ']';
  return out;
}

void log_decoded(Parser& p, const ChatCompletionsChunk& chunk) {
  if (!base::log::enabled(base::log::Level::debug, kStreamTarget)) return;
  std::uint64_t content_deltas = 0, tool_deltas = 0;
  for (const auto& choice : chunk.choices) {
    const auto& content = choice.delta.content;
    if (content) {
      const auto* text = std::get_if<std::string>(&content->v);
      if (!text || !text->empty()) ++content_deltas;
    }
    if (choice.delta.tool_calls) tool_deltas += choice.delta.tool_calls->size();
  }
  OW_LOG_DEBUG(kStreamTarget, "decoded chat-completions SSE chunk", {"provider", p.provider}, {"model", p.model},
               {"trace_label", p.trace_label}, {"event_count", p.event_count}, {"choices", chunk.choices.size()},
               {"content_delta_count", content_deltas}, {"tool_call_delta_count", tool_deltas},
               {"has_usage", chunk.usage.has_value()}, {"finish_reasons", finish_reasons_text(chunk)});
}

// Sends an outcome, then the error; both failures end the task the same way.
Task<void> send_failure(Parser* p, Status status, core::ProviderError error) {
  if (auto o = p->outcome(status)) {
    TurnStreamItem item = TurnChunk{TurnChunk::InferenceOutcome{std::move(*o)}};
    co_await p->tx.send(std::move(item));
  }
  TurnStreamItem item(std::unexpect, std::move(error));
  co_await p->tx.send(std::move(item));
}

Task<bool> send_chunks(Parser* p, std::vector<TurnChunk> chunks) {
  for (auto& chunk : chunks) {
    p->emitted_chunk_count = saturating_add<std::uint64_t>(p->emitted_chunk_count, 1);
    TurnStreamItem item = std::move(chunk);
    auto sent = co_await p->tx.send(std::move(item));
    if (!sent) co_return false;
  }
  co_return true;
}

Task<void> finish_stream(Parser* p) {
  if (p->tx.is_closed()) co_return;
  if (p->form == ParserForm::deepinfra && p->deepinfra) {
    if (auto o = p->outcome(Status::Completed)) {
      TurnStreamItem item = TurnChunk{TurnChunk::InferenceOutcome{std::move(*o)}};
      auto sent = co_await p->tx.send(std::move(item));
      if (!sent && p->tx.is_closed()) co_return;
    }
  }
  auto stops = finish_chat_blocks(p->state);
  const bool all_sent = co_await send_chunks(p, std::move(stops));
  if (!all_sent) {
    p->log("chat-completions consumer dropped final stream chunks");
    co_return;
  }
  if (p->form == ParserForm::generic && p->state.served_service_tier) {
    auto o = outcome::terminal_outcome(p->selection, core::InferenceCompletionStatus{Status::Completed}, "service_tier",
                                       *p->state.served_service_tier);
    if (o) {
      TurnStreamItem item = TurnChunk{TurnChunk::InferenceOutcome{std::move(*o)}};
      auto sent = co_await p->tx.send(std::move(item));
      if (!sent && p->tx.is_closed()) {
        p->log("chat-completions consumer dropped outcome chunk");
        co_return;
      }
    }
  }
  p->log("chat-completions parser task finished");
}

Task<void> run_parser(std::unique_ptr<Parser> parser) {
  Parser& p = *parser;
  p.source.start();
  for (;;) {
    auto won = co_await rt::select_random_with(p.rng, p.tx.on_closed(), p.source.on_ready());
    if (won.index() == 0) co_return;   // the consumer closed the queue
    EventSourceItem item = co_await p.source.next();
    if (std::holds_alternative<EventSourceItem::Opened>(item.v)) {
      OW_LOG_DEBUG(kStreamTarget, "chat-completions event source opened", {"provider", p.provider}, {"model", p.model},
                   {"trace_label", p.trace_label});
      continue;
    }
    if (std::holds_alternative<EventSourceItem::Ended>(item.v)) {
      if (p.tx.is_closed()) co_return;
      p.log("chat-completions stream ended before [DONE]");
      co_await send_failure(&p, Status::Incomplete, chat_stream_ended_early());
      co_return;
    }
    if (auto* failed = std::get_if<EventSourceItem::Failed>(&item.v)) {
      OW_LOG_DEBUG(kStreamTarget, "chat-completions event source error", {"provider", p.provider}, {"model", p.model},
                   {"trace_label", p.trace_label}, {"event_count", p.event_count},
                   {"emitted_chunk_count", p.emitted_chunk_count}, {"error", failed->error.display()});
      core::ProviderError error = co_await classify_chat_stream_error(std::move(failed->error), p.form, p.context_phrase_matching);
      co_await send_failure(&p, Status::Failed, std::move(error));
      co_return;
    }
    const std::string& data = std::get<EventSourceItem::Message>(item.v).data;
    if (base::trim_unicode_whitespace(data) == "[DONE]") {
      p.log("chat-completions stream reached [DONE]");
      co_await finish_stream(&p);
      co_return;
    }
    p.event_count = saturating_add<std::uint64_t>(p.event_count, 1);
    OW_LOG_DEBUG(kStreamTarget, "received chat-completions SSE message", {"provider", p.provider}, {"model", p.model},
                 {"trace_label", p.trace_label}, {"event_count", p.event_count}, {"data_len", data.size()});
    auto chunk = rl::try_from_json<ChatCompletionsChunk>(data);
    if (!chunk) {
      note_unknown_chat_event(p.provider, p.model, data);
      const std::string decoder_error = chunk.error().display();
      OW_LOG_DEBUG(kStreamTarget, "failed to parse chat-completions SSE message", {"provider", p.provider}, {"model", p.model},
                   {"trace_label", p.trace_label}, {"event_count", p.event_count}, {"data_len", data.size()},
                   {"error", decoder_error});
      co_await send_failure(&p, Status::Failed, chat_parse_error(decoder_error, data));
      co_return;
    }
    if (chunk->choices.empty() && !chunk->usage && !chunk->service_tier) {
      note_unknown_chat_event(p.provider, p.model, data);
      continue;
    }
    log_decoded(p, *chunk);
    if (p.deepinfra && chunk->service_tier) p.deepinfra->served_service_tier = chunk->service_tier;
    auto converted = convert_chat_chunk(p.state, std::move(*chunk));
    const bool sent = co_await send_chunks(&p, std::move(converted));
    if (!sent) {
      p.log("chat-completions consumer dropped stream");
      co_return;
    }
  }
}

void spawn_parser(std::unique_ptr<Parser> parser) {
  auto task = run_parser(std::move(parser));
  rt::spawn(std::move(task), "chat-completions-parser");
}

}  // namespace

std::vector<TurnChunk> convert_chat_chunk(ChatStreamState& state, ChatCompletionsChunk chunk) {
  std::vector<TurnChunk> out;
  if (chunk.service_tier && !base::trim_unicode_whitespace(*chunk.service_tier).empty())
    state.served_service_tier = std::move(chunk.service_tier);
  for (auto& choice : chunk.choices) {
    ChatDelta delta = ChatDelta::from_fields(std::move(choice.delta));
    if (auto reasoning = delta.take_reasoning(); reasoning && !reasoning->empty()) {
      const auto index = open_block(state, state.thinking, core::ContentBlockKind{core::ContentBlockKind::Thinking{}}, out);
      out.push_back(TurnChunk{TurnChunk::Delta{index, core::BlockDeltaPayload{core::BlockDeltaPayload::Thinking{std::move(*reasoning)}}}});
    }
    if (delta.content && !delta.content->empty()) {
      const auto index = open_block(state, state.text, core::ContentBlockKind{core::ContentBlockKind::Text{}}, out);
      out.push_back(TurnChunk{TurnChunk::Delta{index, core::BlockDeltaPayload{core::BlockDeltaPayload::Text{std::move(*delta.content)}}}});
    }
    if (delta.tool_calls)
      for (std::size_t i = 0; i < delta.tool_calls->size(); ++i) convert_tool_call(state, std::move((*delta.tool_calls)[i]), i, out);
  }
  if (chunk.usage) {
    const ChatUsage& usage = *chunk.usage;
    TurnChunk::Usage increments{0, 0, std::nullopt, std::nullopt, std::nullopt};
    if (usage.prompt_tokens) increments.input_tokens = usage_increment(state.reported_prompt_tokens, *usage.prompt_tokens);
    if (usage.completion_tokens)
      increments.output_tokens = usage_increment(state.reported_completion_tokens, *usage.completion_tokens);
    if (usage.prompt_tokens_details && usage.prompt_tokens_details->cached_tokens)
      increments.cache_read_input_tokens =
          usage_increment(state.reported_cached_tokens, *usage.prompt_tokens_details->cached_tokens);
    out.push_back(TurnChunk{std::move(increments)});
  }
  return out;
}

std::vector<TurnChunk> finish_chat_blocks(ChatStreamState& state) {
  std::vector<TurnChunk> out;
  if (state.thinking.open) out.push_back(TurnChunk{TurnChunk::BlockStop{state.thinking.index}});
  if (state.text.open) out.push_back(TurnChunk{TurnChunk::BlockStop{state.text.index}});
  for (auto& [key, acc] : state.tool_calls) {
    std::uint64_t pending_len = 0;
    for (const auto& f : acc.pending_fragments) pending_len += f.size();
    if (pending_len > 0)
      OW_LOG_DEBUG(kToolCallTarget, "OW-212: tool call has pending arguments that were never flushed at stream finish",
                   {"tool_id", acc.id.value_or("")}, {"tool_name", acc.name.value_or("")}, {"block_started", acc.started},
                   {"pending_fragments", acc.pending_fragments.size()}, {"pending_total_len", pending_len});
    if (acc.started) out.push_back(TurnChunk{TurnChunk::BlockStop{acc.block_index}});
  }
  return out;
}

void note_unknown_chat_event(std::string_view provider, std::string_view model, std::string_view data) {
  std::string event_type = "<no-object>";
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(data, ec);
  if (!ec && parsed.is_object()) {
    const auto& object = parsed.get_object();
    const boost::json::value* member = object.if_contains("object");
    if (!member) member = object.if_contains("type");
    if (member && member->is_string()) event_type = std::string(member->get_string());
  }
  if (!sse_unknown_event::record(provider, model, event_type)) {
    OW_LOG_DEBUG(sse_unknown_event::kLogTarget, "ignoring unknown chat-completions event", {"data", data},
                 {"provider", provider}, {"model", model}, {"event_type", event_type}, {"first_detection", true});
  } else {
    OW_LOG_DEBUG(sse_unknown_event::kLogTarget, "ignoring unknown chat-completions event", {"provider", provider},
                 {"model", model}, {"event_type", event_type});
  }
}

std::optional<core::InferenceOutcomeV1> deepinfra_outcome(DeepInfraOutcomeContext& context, Status status) {
  if (context.outcome_emitted) return std::nullopt;
  context.outcome_emitted = true;
  const std::string requested = context.requested_service_tier.value_or("default");
  core::BoundedRawProviderValueMap raw;
  core::NormalizedInterpretation interpretation;
  if (context.served_service_tier) {
    auto key = core::BoundedRequestOptionString::make("service_tier");
    auto value = core::BoundedRequestOptionString::make(*context.served_service_tier);
    if (key && value) (void)raw.insert(std::move(*key), std::move(*value));
    interpretation = deepinfra_interpretation(requested, *context.served_service_tier);
  } else {
    interpretation = core::normalized_interpretation(*core::BoundedRequestOptionString::make("unreported"));
  }
  auto made = core::InferenceOutcomeV1::make(context.selection, core::InferenceCompletionStatus{status}, std::move(raw),
                                             std::move(interpretation));
  if (!made) {
    OW_LOG_WARN(kStreamTarget, "failed to build DeepInfra inference outcome", {"provider_service_tier_requested", requested},
                {"error", made.error().display()});
    return std::nullopt;
  }
  return std::move(*made);
}

TurnStreamPtr spawn_chat_stream(EventSource source, ChatStreamInputs inputs) {
  auto [tx, stream] = turn_stream_channel();
  spawn_parser(std::make_unique<Parser>(Parser{std::move(source), std::move(tx), std::move(inputs.provider),
                                               std::move(inputs.trace_label), std::move(inputs.model),
                                               std::move(inputs.selection), inputs.context_phrase_matching,
                                               ParserForm::generic, std::nullopt, std::mt19937_64(inputs.select_seed),
                                               {}, 0, 0}));
  return std::move(stream);
}

TurnStreamPtr spawn_deepinfra_chat_stream(EventSource source, std::string provider, std::string model,
                                          std::optional<DeepInfraOutcomeContext> context, std::uint64_t select_seed) {
  core::ResolvedSelectionV1 selection = context ? context->selection : core::ResolvedSelectionV1{};
  auto [tx, stream] = turn_stream_channel();
  spawn_parser(std::make_unique<Parser>(Parser{std::move(source), std::move(tx), std::move(provider), "chat-deepinfra",
                                               std::move(model), std::move(selection), true, ParserForm::deepinfra,
                                               std::move(context), std::mt19937_64(select_seed), {}, 0, 0}));
  return std::move(stream);
}

}  // namespace ow::providers::openai_chat
