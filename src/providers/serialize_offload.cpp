#include "providers/serialize_offload.hpp"

#include <limits>

#include "rt/blocking.hpp"
#include "providers/bounds.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::providers::serialize_offload {

namespace {

struct Estimate {
  std::uint64_t total = 0;
  void add(std::uint64_t n) { total = saturating_add(total, n); }
};

std::uint64_t compact_json_size(const rl::Json& value) { return rl::to_json(value).size(); }

std::uint64_t block_size(const core::ContentBlock& block) {
  using C = core::ContentBlock;
  Estimate e;
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, C::Text>) {
          e.add(b.text.size());
        } else if constexpr (std::is_same_v<B, C::ToolUse>) {
          e.add(compact_json_size(b.input));
        } else if constexpr (std::is_same_v<B, C::Thinking>) {
          e.add(b.text.size());
          e.add(b.signature.size());
        } else if constexpr (std::is_same_v<B, C::RedactedThinking>) {
          e.add(b.data.size());
        } else if constexpr (std::is_same_v<B, C::OpenAiReasoningOpaque>) {
          e.add(b.id.size());
          e.add(b.data.size());
          e.add(b.summary.size());
        } else {
          e.add(b.record.reasoning_text.size());
        }
      },
      block.value);
  return e.total;
}

std::uint64_t blocks_size(const std::vector<core::ContentBlock>& blocks) {
  Estimate e;
  for (const auto& b : blocks) e.add(block_size(b));
  return e.total;
}

std::uint64_t message_size(const core::Message& message) {
  using M = core::Message;
  Estimate e;
  if (const auto* m = std::get_if<M::User>(&message.value)) {
    e.add(m->content.size());
  } else if (const auto* m = std::get_if<M::Assistant>(&message.value)) {
    e.add(blocks_size(m->blocks));
  } else if (const auto* m = std::get_if<M::ToolResult>(&message.value)) {
    for (const auto& r : m->results) {
      const auto& content = r.content.value;
      if (const auto* text = std::get_if<core::ToolResultContent::kText>(&content)) {
        e.add(text->size());
      } else if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content)) {
        e.add(blocks_size(*blocks));
      } else {
        const auto& image = std::get<core::ToolResultContent::kImage>(content);
        e.add((image.data.data.size() + 2) / 3 * 4);   // its base64 text
        e.add(image.text_fallback.size());
      }
    }
  } else if (const auto* m = std::get_if<M::Notification>(&message.value)) {
    for (const auto& n : m->notifications) e.add(n.summary.size());
  } else if (const auto* m = std::get_if<M::CompactionFencepost>(&message.value)) {
    e.add(m->summary.size());
    if (m->continuation_prompt) e.add(m->continuation_prompt->size());
  } else if (const auto* m = std::get_if<M::ToolExposureReminder>(&message.value)) {
    e.add(m->text.size());
  } else if (const auto* m = std::get_if<M::SystemReminder>(&message.value)) {
    e.add(m->reminder.body.size());
  }
  return e.total;
}

}  // namespace

std::uint64_t estimate_serialized_size(const TurnRequest& request) {
  Estimate e;
  for (const auto& m : request.messages) {
    e.add(128);
    e.add(message_size(m));
  }
  if (request.instructions) {
    e.add(request.instructions->size());
    e.add(128);
  }
  if (request.tools) {
    Estimate tools;
    auto definition = [&](const core::ToolDefinition& d) {
      tools.add(d.name.size());
      tools.add(d.description.size());
      tools.add(compact_json_size(d.input_schema));
    };
    for (const auto& d : request.tools->full_schema) definition(d);
    for (const auto& d : request.tools->revealed) definition(d);
    for (const auto& entry : request.tools->deferred_catalog) {
      tools.add(entry.name.size());
      tools.add(entry.description.size());
      tools.add(64);
    }
    e.add(tools.total);
  }
  return e.total;
}

core::ProviderError to_provider_error(SerializeOffloadError error) {
  using E = SerializeOffloadError;
  if (auto* e = std::get_if<E::Serialize>(&error.v))
    return core::ProviderError{core::ProviderError::ProtocolMalformed{"failed to serialize request body: " + e->error}};
  if (auto* e = std::get_if<E::Join>(&error.v)) return other_error("serialize_offload_join_error", std::move(e->text));
  return core::ProviderError{
      core::ProviderError::Transport{"offloaded serialization timed out", core::TransportKind::timeout, std::nullopt}};
}

Task<std::expected<std::string, SerializeOffloadError>> serialize_job_offloaded(SerializeJob job, std::uint64_t estimate) {
  using Result = std::expected<std::string, SerializeOffloadError>;
  if (estimate < kOffloadThreshold) {
    auto text = job();
    if (!text) co_return Result(std::unexpect, SerializeOffloadError{SerializeOffloadError::Serialize{std::move(text.error())}});
    co_return std::move(*text);
  }
  rt::Clock& clock = rt::current_clock();
  const rt::Instant deadline = clock.now() + kOffloadTimeout;
  auto handle = rt::spawn_blocking(std::move(job), "serialize-offload");
  auto outcome = co_await rt::select_biased(handle.on_join(), rt::on_deadline(clock, deadline));
  if (outcome.index() == 1) co_return Result(std::unexpect, SerializeOffloadError{SerializeOffloadError::TimedOut{}});
  auto joined = std::move(std::get<0>(outcome));
  if (!joined) {
    std::string text = joined.error().is_panic() ? std::string("task panicked: ").append(joined.error().message)
                                                 : std::string("task was cancelled");
    co_return Result(std::unexpect, SerializeOffloadError{SerializeOffloadError::Join{std::move(text)}});
  }
  if (!*joined) co_return Result(std::unexpect, SerializeOffloadError{SerializeOffloadError::Serialize{std::move(joined->error())}});
  co_return std::move(**joined);
}

}  // namespace ow::providers::serialize_offload
