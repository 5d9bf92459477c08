// Test code only: the consumer fixture with a loop frame of its own, a span exporter that keeps
// what it is given, and started streams over fed provider streams.
#pragma once

#include <mutex>

#include "daemon/agent_loop/stream_attempt/chat_span.hpp"
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"
#include "daemon/agent_loop/stream_consumer/stream_consumer_testing.hpp"

namespace ow::daemon::agent_loop::testing {

class RecordingSpans final : public turn_runner::TurnSpanExporter {
 public:
  void export_span(turn_runner::TurnSpanRecord span) override {
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(span));
  }
  std::vector<turn_runner::TurnSpanRecord> spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
  }
  // The value of `field` on the last span, or nothing when it was never recorded.
  std::optional<turn_runner::TurnSpanRecord::Value> last(std::string_view field) const {
    std::lock_guard lock(mutex_);
    if (spans_.empty()) return std::nullopt;
    const auto* slot = spans_.back().find(field);
    return slot ? *slot : std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<turn_runner::TurnSpanRecord> spans_;
};

class AttemptTest : public ConsumerTest {
 protected:
  void SetUp() override {
    ConsumerTest::SetUp();
    frame_.random = std::make_shared<FixedRandom>();
    frame_.stall_backoff_base_ms = 1;
    runner_->entry.span_exporter = spans_;
  }
  void next_attempt_row() {
    next_row();
    frame_.retry = StreamRetryState::make();
    runner_->entry.span_exporter = spans_;
  }
  StartedProviderStream started(providers::TurnStreamPtr stream, StreamConsumerTiming timing = patient_timing()) {
    StartedProviderStream s;
    s.stream = std::move(stream);
    s.chat_span = open_chat_span(*runner_);
    s.timing = timing;
    s.attempt_started_at = rt::current_clock().now();
    s.cancel = runner_->signals.turn_cancel;
    return s;
  }
  PhaseResult attempt(std::shared_ptr<turn_runner::TurnRunner> runner, StartedProviderStream* s) {
    return block_on(consume_provider_attempt(std::move(runner), &frame_, s, &acc_));
  }

  TurnLoopFrame frame_;
  std::shared_ptr<RecordingSpans> spans_ = std::make_shared<RecordingSpans>();
};

}  // namespace ow::daemon::agent_loop::testing
