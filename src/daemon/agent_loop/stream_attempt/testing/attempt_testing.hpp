// Test code only: the consumer fixture with a loop frame of its own, a span exporter that keeps
// what it is given, and started streams over fed provider streams. The bodies are in
// attempt_testing.cpp.
#pragma once

#include <mutex>

#include "daemon/agent_loop/stream_attempt/chat_span.hpp"
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"
#include "daemon/agent_loop/stream_consumer/testing/stream_consumer_testing.hpp"

namespace ow::daemon::agent_loop::testing {

class RecordingSpans final : public turn_runner::TurnSpanExporter {
 public:
  RecordingSpans();
  ~RecordingSpans() override;
  void export_span(turn_runner::TurnSpanRecord span) override;
  std::vector<turn_runner::TurnSpanRecord> spans() const;
  // The value of `field` on the last span, or nothing when it was never recorded.
  std::optional<turn_runner::TurnSpanRecord::Value> last(std::string_view field) const;

 private:
  mutable std::mutex mutex_;
  std::vector<turn_runner::TurnSpanRecord> spans_;
};

class AttemptTest : public ConsumerTest {
 protected:
  AttemptTest();
  ~AttemptTest() override;
  void SetUp() override;
  void next_attempt_row();
  StartedProviderStream started(providers::TurnStreamPtr stream, StreamConsumerTiming timing = patient_timing());
  PhaseResult attempt(std::shared_ptr<turn_runner::TurnRunner> runner, StartedProviderStream* s);

  TurnLoopFrame frame_;
  std::shared_ptr<RecordingSpans> spans_;
};

}  // namespace ow::daemon::agent_loop::testing
