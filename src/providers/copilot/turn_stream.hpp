// The turn stream of a Copilot turn: the items of one session step become content blocks (text,
// Copilot reasoning, tool calls), usage and the served model; the finished inference is held to
// the request boundary's bounds; a failed one becomes its mapped ProviderError. A session that
// ends with the turn is waited for (its teardown report, at most 30 s) before the stream ends.
#pragma once

#include "copilot/client.hpp"
#include "copilot/inference.hpp"
#include "copilot/teardown.hpp"
#include "providers/copilot/conversations.hpp"
#include "providers/provider.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ow::providers::copilot {


// {"reasoning_blocks": [{"provider", "blocks", "ordered_blocks"}, ...]} of an inference's records.
boost::json::value reasoning_evidence_json(const std::vector<ow::copilot::ReasoningRecord>& records);

class CopilotTurnStream final : public TurnStream {
 public:
  // `keep_alive` holds what the session needs for the turn (the provider's working directory).
  CopilotTurnStream(ow::copilot::InferenceStream inference, bool tools_offered, std::shared_ptr<ow::copilot::CopilotClient> client,
                    std::shared_ptr<const void> keep_alive, std::optional<ow::copilot::TeardownWatch> teardown_watch,
                    std::shared_ptr<ProducedReplies> produced = nullptr);

  Task<std::optional<TurnStreamItem>> next() override;

 private:
  struct Block {
    bool open = false;
    std::uint32_t index = 0;
  };

  void handle(std::optional<ow::copilot::InferenceEvent> item);
  void handle_usage(const ow::copilot::UsageReport& report);
  void handle_outcome(ow::copilot::InferenceOutcome outcome);
  std::uint32_t take_index();
  void push_text_delta(std::deque<core::TurnChunk>& queue, std::string text);
  std::uint32_t open_reasoning_block(std::deque<core::TurnChunk>& queue);
  void push_reasoning_delta(std::deque<core::TurnChunk>& queue, std::string text);
  void close_open_blocks(std::deque<core::TurnChunk>& queue);
  void push_reasoning_evidence(std::deque<core::TurnChunk>& queue, const ow::copilot::InferenceResult& result);

  std::optional<ProviderError> pending_error_;
  std::string streamed_text_;
  std::string streamed_reasoning_;
  Block text_block_;
  Block reasoning_block_;
  std::uint32_t next_index_ = 0;
  bool tools_offered_ = false;
  std::deque<core::TurnChunk> queue_;
  ow::copilot::InferenceStream inference_;
  std::shared_ptr<ow::copilot::CopilotClient> client_;
  std::shared_ptr<const void> keep_alive_;
  std::optional<ow::copilot::TeardownWatch> teardown_watch_;
  std::shared_ptr<ProducedReplies> produced_;
  bool observe_teardown_ = false;
  bool terminal_seen_ = false;
  bool finished_ = false;
};

}  // namespace ow::providers::copilot
