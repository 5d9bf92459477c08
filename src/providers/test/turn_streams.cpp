// How a scripted response becomes the items of a turn stream.
#include <filesystem>

#include "base/record/json_writer.hpp"
#include "providers/test/scripted_stream.hpp"
#include "rt/blocking.hpp"
#include "rt/notify.hpp"
#include "rt/time.hpp"

namespace ow::providers::scripted {

namespace {

using core::BlockDeltaPayload;
using core::ContentBlockKind;
using core::TurnChunk;
namespace tr = config::test_response;

constexpr auto kReleasePoll = std::chrono::milliseconds(5);

Step item(TurnChunk chunk) { return Step{Step::Kind::item, TurnStreamItem(std::move(chunk)), {}, {}}; }
Step fail_step(ProviderError error) { return Step{Step::Kind::item, TurnStreamItem(std::unexpect, std::move(error)), {}, {}}; }

TurnChunk start(std::uint32_t index, ContentBlockKind kind) { return {TurnChunk::BlockStart{index, std::move(kind)}}; }
TurnChunk delta(std::uint32_t index, BlockDeltaPayload payload) { return {TurnChunk::Delta{index, std::move(payload)}}; }
TurnChunk stop(std::uint32_t index) { return {TurnChunk::BlockStop{index}}; }
ContentBlockKind text_kind() { return {ContentBlockKind::Text{}}; }
ContentBlockKind tool_kind(const std::string& id, const std::string& name) {
  return {ContentBlockKind::ToolUse{id, name, std::nullopt}};
}
BlockDeltaPayload text_delta(std::string text) { return {BlockDeltaPayload::Text{std::move(text)}}; }
BlockDeltaPayload input_delta(std::string json) { return {BlockDeltaPayload::ToolUseInput{std::move(json)}}; }
TurnChunk usage(std::uint32_t in, std::uint32_t out, std::optional<std::uint32_t> created, std::optional<std::uint32_t> read) {
  return {TurnChunk::Usage{in, out, created, read, std::nullopt}};
}

void text_block(std::vector<Step>& out, std::uint32_t index, std::string text) {
  out.push_back(item(start(index, text_kind())));
  out.push_back(item(delta(index, text_delta(std::move(text)))));
  out.push_back(item(stop(index)));
}

// Compact JSON in the order the members were written, numbers as serde_json writes them.
std::string compact_json(const boost::json::value& v) {
  std::string out;
  rl::JsonWriter writer(out);
  rl::serialize_dom(v, writer);
  return out;
}

void tool_block(std::vector<Step>& out, std::uint32_t index, const std::string& id, const std::string& name,
                std::string input, bool close) {
  out.push_back(item(start(index, tool_kind(id, name))));
  out.push_back(item(delta(index, input_delta(std::move(input)))));
  if (close) out.push_back(item(stop(index)));
}

void calls(std::vector<Step>& out, std::uint32_t first, const std::vector<config::TestToolCall>& list, bool close) {
  for (std::size_t i = 0; i < list.size(); ++i)
    tool_block(out, first + static_cast<std::uint32_t>(i), list[i].id, list[i].name, compact_json(list[i].input), close);
}

void scripted_error(std::vector<Step>& out, const tr::ScriptedError& e, const TurnRequest& request, bool queued) {
  const auto* forced = request.tool_choice ? std::get_if<core::ToolChoice::Tool>(&request.tool_choice->v) : nullptr;
  if (forced && !queued) {
    out.push_back(item(start(0, tool_kind("test_scripted_error_tool", forced->name))));
  } else {
    out.push_back(item(start(0, text_kind())));
  }
  out.push_back(fail_step(failure("test_scripted_error", e.message)));
}

void provider_error(std::vector<Step>& out, const tr::ProviderErrorAt& e) {
  using P = config::TestErrorPhase;
  switch (e.phase) {
    case P::mid_stream: out.push_back(item(start(0, text_kind()))); break;
    case P::mid_stream_after_reasoning:
      out.push_back(item(start(0, ContentBlockKind{ContentBlockKind::OpenAiReasoningOpaque{}})));
      out.push_back(item(delta(0, BlockDeltaPayload{BlockDeltaPayload::OpenAiReasoningOpaque{"rs_test", "test_reasoning_blob"}})));
      break;
    case P::mid_stream_after_delta:
      out.push_back(item(start(0, text_kind())));
      out.push_back(item(delta(0, text_delta("test_delta"))));
      break;
    case P::mid_stream_after_usage: out.push_back(item(usage(1, 0, std::nullopt, std::nullopt))); break;
    case P::stream_start:
    case P::mid_stream_pre_content: break;
  }
  out.push_back(fail_step(e.error));
}

void inference_outcome(std::vector<Step>& out, const tr::InferenceOutcome& o, const TurnRequest& request) {
  core::ResolvedSelectionV1 selection = request.resolved_selection
                                            ? *request.resolved_selection
                                            : core::ResolvedSelectionV1{request.model.name, request.selection_effort, {},
                                                                        request.selection_route};
  auto outcome = core::InferenceOutcomeV1::make(std::move(selection), o.status, o.raw_provider_values, o.normalized_interpretation);
  if (!outcome) {
    out.push_back(fail_step(failure("test_outcome_invalid", outcome.error().display())));
    return;
  }
  out.push_back(item(TurnChunk{TurnChunk::InferenceOutcome{std::move(*outcome)}}));
}

void refusal(std::vector<Step>& out, const tr::Refusal& r) {
  std::optional<std::string> reason;
  if (r.reason) reason = bound_refusal_reason(*r.reason);
  out.push_back(item(TurnChunk{TurnChunk::Refusal{std::move(reason)}}));
}

void usage_response(std::vector<Step>& out, const tr::Usage& u) {
  text_block(out, 0, "ok");
  out.push_back(item(usage(u.input_tokens, u.output_tokens, u.cache_creation_input_tokens, u.cache_read_input_tokens)));
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);   // an undeterminable entry counts as absent
}

}  // namespace

ProviderError failure(std::string code, std::string message) { return other_error(std::move(code), std::move(message)); }

Task<void> pend_forever() {
  rt::Notify never;
  co_await never.notified().wait();
}

Task<std::optional<TurnStreamItem>> ScriptedStream::next() {
  while (!steps_.empty()) {
    switch (steps_.front().kind) {
      case Step::Kind::item: {
        TurnStreamItem out = std::move(steps_.front().item);
        steps_.pop_front();
        co_return out;
      }
      case Step::Kind::delay: {
        const rt::Duration pause = steps_.front().delay;
        steps_.pop_front();
        if (pause > rt::Duration::zero()) co_await rt::sleep(pause);
        break;
      }
      case Step::Kind::release_gate: {
        const std::string path = steps_.front().path;
        for (;;) {
          auto check = rt::spawn_blocking([path] { return file_exists(path); }, "release-file");
          auto exists = co_await check.join();
          if (exists && *exists) break;
          co_await rt::sleep(kReleasePoll);
        }
        steps_.pop_front();
        break;
      }
      case Step::Kind::hang: co_await pend_forever(); break;
    }
  }
  co_return std::nullopt;
}

std::vector<Step> render(const config::TestResponse& response, const TurnRequest& request) {
  using K = config::TestResponse::Kind;
  std::vector<Step> out;
  const auto& v = response.v;
  switch (response.kind()) {
    case K::text: text_block(out, 0, std::get<std::string>(v)); break;
    case K::text_with_usage: {
      const auto& r = std::get<tr::TextWithUsage>(v);
      text_block(out, 0, r.text);
      out.push_back(item(usage(r.input_tokens, r.output_tokens, r.cache_creation_input_tokens, r.cache_read_input_tokens)));
      break;
    }
    case K::text_chunks: {
      out.push_back(item(start(0, text_kind())));
      for (const auto& text : std::get<std::vector<std::string>>(v)) out.push_back(item(delta(0, text_delta(text))));
      out.push_back(item(stop(0)));
      break;
    }
    case K::thinking: {
      const auto& r = std::get<tr::Thinking>(v);
      out.push_back(item(start(0, ContentBlockKind{ContentBlockKind::Thinking{}})));
      out.push_back(item(delta(0, BlockDeltaPayload{BlockDeltaPayload::Thinking{r.thinking}})));
      out.push_back(item(stop(0)));
      std::uint32_t next = 1;
      if (r.text) text_block(out, next++, *r.text);
      if (r.malformed_tool) tool_block(out, next, r.malformed_tool->id, r.malformed_tool->name, r.malformed_tool->partial_json, true);
      break;
    }
    case K::error: scripted_error(out, std::get<tr::ScriptedError>(v), request, false); break;
    case K::malformed_and_tool_use: {
      const auto& r = std::get<tr::MalformedAndToolUse>(v);
      tool_block(out, 0, r.malformed_tool.id, r.malformed_tool.name, r.malformed_tool.partial_json, true);
      calls(out, 1, r.calls, true);
      break;
    }
    case K::tool_use: calls(out, 0, std::get<tr::ToolUse>(v).calls, true); break;
    case K::tool_use_with_usage: {
      const auto& r = std::get<tr::ToolUseWithUsage>(v);
      calls(out, 0, r.calls, true);
      out.push_back(item(usage(r.input_tokens, r.output_tokens, r.cache_creation_input_tokens, r.cache_read_input_tokens)));
      break;
    }
    case K::tool_use_then_error: {
      const auto& r = std::get<tr::ToolUseThenError>(v);
      calls(out, 0, r.calls, r.complete);
      if (r.release_file) out.push_back(Step{Step::Kind::release_gate, {}, {}, *r.release_file});
      out.push_back(fail_step(failure("test_tool_use_interrupted", "scripted tool-use interruption")));
      break;
    }
    case K::raw_tool_use: {
      const auto& r = std::get<config::TestMalformedToolCall>(v);
      tool_block(out, 0, r.id, r.name, r.partial_json, true);
      break;
    }
    case K::provider_error: provider_error(out, std::get<tr::ProviderErrorAt>(v)); break;
    case K::refusal: refusal(out, std::get<tr::Refusal>(v)); break;
    case K::usage: usage_response(out, std::get<tr::Usage>(v)); break;
    case K::inference_outcome: inference_outcome(out, std::get<tr::InferenceOutcome>(v), request); break;
    case K::native_compaction:
    case K::native_compaction_error:
    case K::native_compaction_hang:
    case K::native_compaction_incomplete:
      out.push_back(fail_step(failure("native_compaction_response_on_stream",
                                      "native compaction responses are only valid for native_compact")));
      break;
    case K::empty: break;
    case K::panic: break;   // thrown by stream_turn before any stream exists
    case K::idle_stall:
      for (const auto& chunk : std::get<tr::IdleStall>(v).initial_chunks) out.push_back(item(chunk));
      out.push_back(Step{Step::Kind::hang});
      break;
    case K::hang:
      out.push_back(item(start(0, text_kind())));
      out.push_back(item(delta(0, text_delta("\xE2\x80\xA6"))));
      out.push_back(Step{Step::Kind::hang});
      break;
    case K::stream_start_hang: out.push_back(Step{Step::Kind::hang}); break;
    case K::flex_queue:
      for (const auto& entry : std::get<tr::FlexQueue>(v).entries) {
        out.push_back(Step{Step::Kind::delay, {}, std::chrono::milliseconds(entry.first_chunk_delay_ms), {}});
        auto queued = render_queued(entry.response, request);
        out.insert(out.end(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
      }
      break;
  }
  return out;
}

std::vector<Step> render_queued(const config::NonQueueTestResponse& response, const TurnRequest& request) {
  using K = config::NonQueueTestResponse::Kind;
  std::vector<Step> out;
  const auto& v = response.v;
  switch (response.kind()) {
    case K::text: text_block(out, 0, std::get<std::string>(v)); break;
    case K::text_chunks:
      out.push_back(item(start(0, text_kind())));
      for (const auto& text : std::get<std::vector<std::string>>(v)) out.push_back(item(delta(0, text_delta(text))));
      out.push_back(item(stop(0)));
      break;
    case K::error: scripted_error(out, std::get<tr::ScriptedError>(v), request, true); break;
    case K::tool_use: calls(out, 0, std::get<tr::ToolUse>(v).calls, true); break;
    case K::raw_tool_use: {
      const auto& r = std::get<config::TestMalformedToolCall>(v);
      tool_block(out, 0, r.id, r.name, r.partial_json, true);
      break;
    }
    case K::provider_error: {
      auto e = std::get<tr::ProviderErrorAt>(v);
      if (e.phase == config::TestErrorPhase::mid_stream) e.phase = config::TestErrorPhase::stream_start;
      provider_error(out, e);
      break;
    }
    case K::refusal: refusal(out, std::get<tr::Refusal>(v)); break;
    case K::usage: usage_response(out, std::get<tr::Usage>(v)); break;
    case K::inference_outcome: inference_outcome(out, std::get<tr::InferenceOutcome>(v), request); break;
    case K::empty: break;
  }
  return out;
}

}  // namespace ow::providers::scripted
