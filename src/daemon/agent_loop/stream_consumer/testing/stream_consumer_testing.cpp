#include "daemon/agent_loop/stream_consumer/testing/stream_consumer_testing.hpp"

namespace ow::daemon::agent_loop::testing {

FedStream::FedStream(rt::mpsc::Receiver<providers::TurnStreamItem> rx) : rx_(std::move(rx)) {}
FedStream::~FedStream() = default;
rt::Task<std::optional<providers::TurnStreamItem>> FedStream::next() { return rx_.recv(); }

Feed::Feed() = default;
Feed::~Feed() = default;
Feed::Feed(Feed&&) noexcept = default;
Feed& Feed::operator=(Feed&&) noexcept = default;

Feed Feed::make() {
  auto [tx, rx] = rt::mpsc::unbounded_channel<providers::TurnStreamItem>();
  Feed feed;
  feed.tx.emplace(std::move(tx));
  feed.stream = std::make_unique<FedStream>(std::move(rx));
  return feed;
}
void Feed::push(providers::TurnStreamItem item) { (void)tx->send(std::move(item)); }
void Feed::push(std::vector<providers::TurnStreamItem> items) {
  for (auto& item : items) push(std::move(item));
}
void Feed::close() { tx.reset(); }

FixedRandom::FixedRandom(std::uint64_t value) : value_(value) {}
FixedRandom::~FixedRandom() = default;
std::uint64_t FixedRandom::next_u64() { return value_; }

StreamConsumerTiming patient_timing() {
  StreamConsumerTiming timing;
  timing.first_chunk_idle_timeout = LoopDuration::from_secs(60);
  timing.inter_chunk_idle_timeout = LoopDuration::from_secs(60);
  return timing;
}

ConsumerTest::ConsumerTest()
    : cancel_(rt::watch::channel<std::uint64_t>(0)), shutdown_(rt::watch::channel<bool>(false)) {}
ConsumerTest::~ConsumerTest() = default;

void ConsumerTest::SetUp() {
  TurnRunnerImplTest::SetUp();
  wire(*runner_);
  env_ = std::make_shared<config::MapEnvironment>();
  runner_->session.environment = env_;
}
void ConsumerTest::wire(turn_runner::TurnRunner& runner) {
  runner.signals.turn_cancel.emplace(cancel_.second);
  runner.signals.shutdown.emplace(shutdown_.second);
}
void ConsumerTest::next_row() {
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

StreamConsumeInputs ConsumerTest::inputs(StreamConsumerTiming timing) {
  StreamConsumeInputs in;
  in.attempt_start = rt::current_clock().now();
  in.timing = timing;
  in.accumulators = &acc_;
  in.retry = &retry_;
  in.retry_config = retry_config_;
  in.random = &random_;
  return in;
}
rt::JoinHandle<StreamConsumeOutcome> ConsumerTest::consume(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                           providers::TurnStreamPtr stream,
                                                           StreamConsumerTiming timing) {
  return runtime_.spawn(consume_provider_stream(std::move(runner), std::move(stream), inputs(timing)));
}
StreamConsumeOutcome ConsumerTest::finish(rt::JoinHandle<StreamConsumeOutcome>& handle) {
  auto joined = block_on(handle.join());
  if (!joined) {
    ADD_FAILURE() << "the consumer task failed: " << joined.error().message;
    return StreamConsumeOutcome{StreamConsumeOutcome::Completed{}};
  }
  return std::move(*joined);
}

void ConsumerTest::events_until(const std::function<bool(const core::DaemonEvent&)>& done) {
  for (;;) {
    auto event = block_on(events_->recv());
    if (!event) return;
    seen_.push_back(*event);
    if (done(*event)) return;
  }
}
void ConsumerTest::until_delta(std::size_t n) {
  std::size_t deltas = 0;
  events_until([&](const core::DaemonEvent& e) { return e.get_if<core::DaemonEvent::ContentBlockDelta>() && ++deltas == n; });
}
void ConsumerTest::drain_events() {
  while (auto e = next_event()) seen_.push_back(std::move(*e));
}
std::map<std::uint32_t, std::pair<int, int>> ConsumerTest::starts_and_stops() const {
  std::map<std::uint32_t, std::pair<int, int>> out;
  for (const auto& e : seen_) {
    if (const auto* s = e.get_if<core::DaemonEvent::ContentBlockStart>()) ++out[s->block_index].first;
    if (const auto* s = e.get_if<core::DaemonEvent::ContentBlockStop>()) ++out[s->block_index].second;
  }
  return out;
}
void ConsumerTest::expect_every_start_stopped() const {
  for (const auto& [index, counts] : starts_and_stops()) {
    EXPECT_GE(counts.first, 1) << "block " << index << " stopped without a start";
    EXPECT_GE(counts.second, counts.first) << "block " << index << " started without a stop";
  }
}
void ConsumerTest::cancel() {
  cancel_.first.send_modify([](std::uint64_t& n) { ++n; });
}
void ConsumerTest::shut_down() { (void)shutdown_.first.send(true); }

std::optional<std::vector<core::ContentBlock>> ConsumerTest::last_assistant_on_disk() const {
  std::optional<std::vector<core::ContentBlock>> out;
  const auto log = on_disk();
  for (std::size_t i = log_mark_; i < log.size(); ++i)
    if (const auto* a = std::get_if<core::Message::Assistant>(&log[i].value)) out = a->blocks;
  return out;
}
std::vector<core::Message> ConsumerTest::written_by_row() const {
  const auto log = on_disk();
  return {log.begin() + static_cast<std::ptrdiff_t>(std::min(log_mark_, log.size())), log.end()};
}

core::ContentBlock text_block(std::string text) { return core::ContentBlock{core::ContentBlock::Text{std::move(text), std::nullopt}}; }

std::size_t count_lines(const base::log::Capture& logs, std::string_view message, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : logs.lines_with_message(message)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace ow::daemon::agent_loop::testing
