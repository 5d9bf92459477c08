#include "daemon/agent_loop/stream_attempt/testing/attempt_testing.hpp"

namespace ow::daemon::agent_loop::testing {

RecordingSpans::RecordingSpans() = default;
RecordingSpans::~RecordingSpans() = default;

void RecordingSpans::export_span(turn_runner::TurnSpanRecord span) {
  std::lock_guard lock(mutex_);
  spans_.push_back(std::move(span));
}
std::vector<turn_runner::TurnSpanRecord> RecordingSpans::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}
std::optional<turn_runner::TurnSpanRecord::Value> RecordingSpans::last(std::string_view field) const {
  std::lock_guard lock(mutex_);
  if (spans_.empty()) return std::nullopt;
  const auto* slot = spans_.back().find(field);
  return slot ? *slot : std::nullopt;
}

AttemptTest::AttemptTest() : spans_(std::make_shared<RecordingSpans>()) {}
AttemptTest::~AttemptTest() = default;

void AttemptTest::SetUp() {
  ConsumerTest::SetUp();
  frame_.random = std::make_shared<FixedRandom>();
  frame_.stall_backoff_base_ms = 1;
  runner_->entry.span_exporter = spans_;
}
void AttemptTest::next_attempt_row() {
  next_row();
  frame_.retry = StreamRetryState::make();
  runner_->entry.span_exporter = spans_;
}
StartedProviderStream AttemptTest::started(providers::TurnStreamPtr stream, StreamConsumerTiming timing) {
  StartedProviderStream s;
  s.stream = std::move(stream);
  s.chat_span = open_chat_span(*runner_);
  s.timing = timing;
  s.attempt_started_at = rt::current_clock().now();
  s.cancel = runner_->signals.turn_cancel;
  return s;
}
PhaseResult AttemptTest::attempt(std::shared_ptr<turn_runner::TurnRunner> runner, StartedProviderStream* s) {
  return block_on(consume_provider_attempt(std::move(runner), &frame_, s, &acc_));
}

}  // namespace ow::daemon::agent_loop::testing
