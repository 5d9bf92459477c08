// Test code only: a provider stream the test feeds item by item (it stalls while nothing is
// fed and ends when the feed is closed), and a fixture that reads such a stream with the real
// consumer over a real application state, watching the events it sends. The bodies are in
// stream_consumer_testing.cpp, so that each test file does not compile them again.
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
  explicit FedStream(rt::mpsc::Receiver<providers::TurnStreamItem> rx);
  ~FedStream() override;
  rt::Task<std::optional<providers::TurnStreamItem>> next() override;

 private:
  rt::mpsc::Receiver<providers::TurnStreamItem> rx_;
};

struct Feed {
  Feed();
  ~Feed();
  Feed(Feed&&) noexcept;
  Feed& operator=(Feed&&) noexcept;

  std::optional<rt::mpsc::UnboundedSender<providers::TurnStreamItem>> tx;
  providers::TurnStreamPtr stream;

  static Feed make();
  void push(providers::TurnStreamItem item);
  void push(std::vector<providers::TurnStreamItem> items);
  void close();
};

// A scripted turn random source: every draw is the same value.
class FixedRandom final : public TurnRandom {
 public:
  explicit FixedRandom(std::uint64_t value = 0);
  ~FixedRandom() override;
  std::uint64_t next_u64() override;

 private:
  std::uint64_t value_;
};

StreamConsumerTiming patient_timing();

class ConsumerTest : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  ConsumerTest();
  ~ConsumerTest() override;
  void SetUp() override;
  void wire(turn_runner::TurnRunner& runner);
  // A fresh start for the next row of a table: new signals, accumulators and retry state, a
  // new main runner over the same session, the events so far dropped. `mark_log` remembers
  // where the session log stands, so last_assistant_on_disk sees only what the row wrote.
  void next_row();

  StreamConsumeInputs inputs(StreamConsumerTiming timing = patient_timing());
  rt::JoinHandle<StreamConsumeOutcome> consume(std::shared_ptr<turn_runner::TurnRunner> runner,
                                               providers::TurnStreamPtr stream,
                                               StreamConsumerTiming timing = patient_timing());
  StreamConsumeOutcome finish(rt::JoinHandle<StreamConsumeOutcome>& handle);

  // Events until (and including) the first one `done` accepts; every one is kept in seen_.
  void events_until(const std::function<bool(const core::DaemonEvent&)>& done);
  // The n-th content_block_delta of the stream.
  void until_delta(std::size_t n);
  void drain_events();
  // Index to (starts, stops) over the events seen.
  std::map<std::uint32_t, std::pair<int, int>> starts_and_stops() const;
  void expect_every_start_stopped() const;
  template <class K>
  std::size_t count_seen() const {
    std::size_t n = 0;
    for (const auto& e : seen_) n += e.get_if<K>() ? 1 : 0;
    return n;
  }
  void cancel();
  void shut_down();

  // The blocks of the newest assistant message the row wrote to the session log.
  std::optional<std::vector<core::ContentBlock>> last_assistant_on_disk() const;
  std::vector<core::Message> written_by_row() const;

  StreamAccumulators acc_;
  StreamRetryState retry_;
  config::RetryConfig retry_config_;
  FixedRandom random_;
  std::shared_ptr<config::MapEnvironment> env_;
  std::vector<core::DaemonEvent> seen_;
  std::size_t log_mark_ = 0;
  std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> cancel_;
  std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> shutdown_;
};

core::ContentBlock text_block(std::string text);

// Lines of the capture whose message is `message` and which hold `needle`.
std::size_t count_lines(const base::log::Capture& logs, std::string_view message, std::string_view needle = "");

}  // namespace ow::daemon::agent_loop::testing
