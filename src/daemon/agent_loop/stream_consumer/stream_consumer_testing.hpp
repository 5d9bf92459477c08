// Test code only: a provider stream the test feeds item by item (it stalls while nothing is
// fed and ends when the feed is closed), and a fixture that reads such a stream with the real
// consumer over a real application state, watching the events it sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "base/log/log.hpp"
#include "config/loader/environment.hpp"
#include "daemon/agent_loop/stream_consumer/stream_consume.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "providers/testing/harness.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::testing {

class FedStream final : public providers::TurnStream {
 public:
  explicit FedStream(rt::mpsc::Receiver<providers::TurnStreamItem> rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<providers::TurnStreamItem>> next() override { return rx_.recv(); }

 private:
  rt::mpsc::Receiver<providers::TurnStreamItem> rx_;
};

struct Feed {
  std::optional<rt::mpsc::UnboundedSender<providers::TurnStreamItem>> tx;
  providers::TurnStreamPtr stream;

  static Feed make() {
    auto [tx, rx] = rt::mpsc::unbounded_channel<providers::TurnStreamItem>();
    Feed feed;
    feed.tx.emplace(std::move(tx));
    feed.stream = std::make_unique<FedStream>(std::move(rx));
    return feed;
  }
  void push(providers::TurnStreamItem item) { (void)tx->send(std::move(item)); }
  void push(std::vector<providers::TurnStreamItem> items) {
    for (auto& item : items) push(std::move(item));
  }
  void close() { tx.reset(); }
};

// A scripted turn random source: every draw is the same value.
class FixedRandom final : public TurnRandom {
 public:
  explicit FixedRandom(std::uint64_t value = 0) : value_(value) {}
  std::uint64_t next_u64() override { return value_; }

 private:
  std::uint64_t value_;
};

inline StreamConsumerTiming patient_timing() {
  StreamConsumerTiming timing;
  timing.first_chunk_idle_timeout = LoopDuration::from_secs(60);
  timing.inter_chunk_idle_timeout = LoopDuration::from_secs(60);
  return timing;
}

class ConsumerTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    wire(*runner_);
    env_ = std::make_shared<config::MapEnvironment>();
    runner_->session.environment = env_;
  }
  void wire(turn_runner::TurnRunner& runner) {
    runner.signals.turn_cancel.emplace(cancel_.second);
    runner.signals.shutdown.emplace(shutdown_.second);
  }
  // A fresh start for the next row of a table: new signals, accumulators and retry state, a
  // new main runner over the same session, the events so far dropped. `mark_log` remembers
  // where the session log stands, so last_assistant_on_disk sees only what the row wrote.
  void next_row() {
    cancel_ = rt::watch::channel<std::uint64_t>(0);
    shutdown_ = rt::watch::channel<bool>(false);
    runner_ = main_runner();
    wire(*runner_);
    runner_->session.environment = env_;
    acc_ = StreamAccumulators{};
    retry_ = StreamRetryState::make();
    retry_config_ = config::RetryConfig{};
    drain_events();
    seen_.clear();
    log_mark_ = on_disk().size();
  }

  StreamConsumeInputs inputs(StreamConsumerTiming timing = patient_timing()) {
    StreamConsumeInputs in;
    in.attempt_start = rt::current_clock().now();
    in.timing = timing;
    in.accumulators = &acc_;
    in.retry = &retry_;
    in.retry_config = retry_config_;
    in.random = &random_;
    return in;
  }
  rt::JoinHandle<StreamConsumeOutcome> consume(std::shared_ptr<turn_runner::TurnRunner> runner,
                                               providers::TurnStreamPtr stream,
                                               StreamConsumerTiming timing = patient_timing()) {
    return runtime_.spawn(consume_provider_stream(std::move(runner), std::move(stream), inputs(timing)));
  }
  StreamConsumeOutcome finish(rt::JoinHandle<StreamConsumeOutcome>& handle) {
    auto joined = block_on(handle.join());
    if (!joined) {
      ADD_FAILURE() << "the consumer task failed: " << joined.error().message;
      return StreamConsumeOutcome{StreamConsumeOutcome::Completed{}};
    }
    return std::move(*joined);
  }

  // Events until (and including) the first one `done` accepts; every one is kept in seen_.
  void events_until(const std::function<bool(const core::DaemonEvent&)>& done) {
    for (;;) {
      auto event = block_on(events_->recv());
      if (!event) return;
      seen_.push_back(*event);
      if (done(*event)) return;
    }
  }
  // The n-th content_block_delta of the stream.
  void until_delta(std::size_t n) {
    std::size_t deltas = 0;
    events_until([&](const core::DaemonEvent& e) { return e.get_if<core::DaemonEvent::ContentBlockDelta>() && ++deltas == n; });
  }
  void drain_events() {
    while (auto e = next_event()) seen_.push_back(std::move(*e));
  }
  // Index to (starts, stops) over the events seen.
  std::map<std::uint32_t, std::pair<int, int>> starts_and_stops() const {
    std::map<std::uint32_t, std::pair<int, int>> out;
    for (const auto& e : seen_) {
      if (const auto* s = e.get_if<core::DaemonEvent::ContentBlockStart>()) ++out[s->block_index].first;
      if (const auto* s = e.get_if<core::DaemonEvent::ContentBlockStop>()) ++out[s->block_index].second;
    }
    return out;
  }
  void expect_every_start_stopped() const {
    for (const auto& [index, counts] : starts_and_stops()) {
      EXPECT_GE(counts.first, 1) << "block " << index << " stopped without a start";
      EXPECT_GE(counts.second, counts.first) << "block " << index << " started without a stop";
    }
  }
  template <class K>
  std::size_t count_seen() const {
    std::size_t n = 0;
    for (const auto& e : seen_) n += e.get_if<K>() ? 1 : 0;
    return n;
  }
  void cancel() {
    cancel_.first.send_modify([](std::uint64_t& n) { ++n; });
  }
  void shut_down() { (void)shutdown_.first.send(true); }

  // The blocks of the newest assistant message the row wrote to the session log.
  std::optional<std::vector<core::ContentBlock>> last_assistant_on_disk() const {
    std::optional<std::vector<core::ContentBlock>> out;
    const auto log = on_disk();
    for (std::size_t i = log_mark_; i < log.size(); ++i)
      if (const auto* a = std::get_if<core::Message::Assistant>(&log[i].value)) out = a->blocks;
    return out;
  }
  std::vector<core::Message> written_by_row() const {
    const auto log = on_disk();
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(log_mark_, log.size())), log.end()};
  }

  StreamAccumulators acc_;
  StreamRetryState retry_;
  config::RetryConfig retry_config_;
  FixedRandom random_;
  std::shared_ptr<config::MapEnvironment> env_;
  std::vector<core::DaemonEvent> seen_;
  std::size_t log_mark_ = 0;
  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> cancel_ =
      rt::watch::channel<std::uint64_t>(0);
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> shutdown_ = rt::watch::channel<bool>(false);
};

inline core::ContentBlock text_block(std::string text) { return core::ContentBlock{core::ContentBlock::Text{std::move(text), std::nullopt}}; }

// Lines of the capture whose message is `message` and which hold `needle`.
inline std::size_t count_lines(const base::log::Capture& logs, std::string_view message, std::string_view needle = "") {
  std::size_t n = 0;
  for (const auto& line : logs.lines_with_message(message)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace ow::daemon::agent_loop::testing
