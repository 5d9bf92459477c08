#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "daemon/dispatch/broadcast_capacity.hpp"
#include "daemon/dispatch/dispatch_actor.hpp"
#include "daemon/dispatch/dispatch_metrics.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "rt/rt.hpp"

// ThreadSanitizer misses the acquire fence of Asio's executor reference counts (HACKING).
extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::dispatch {
namespace {

using namespace std::chrono_literals;
using core::DaemonEvent;

DaemonEvent job_event(std::string id, std::optional<std::string> handle = std::nullopt) {
  return DaemonEvent(DaemonEvent::JobPromoted{std::move(id), std::move(handle)});
}
std::string job_id(const BroadcastEnvelope& e) { return e.envelope.event.get_if<DaemonEvent::JobPromoted>()->job_id; }

// ---- metrics ----

TEST(DispatchMetrics, SendWaitsFallIntoInclusiveMicrosecondBuckets) {
  struct Row {
    std::chrono::nanoseconds wait;
    int bucket;
    std::uint64_t micros;
  };
  const std::vector<Row> rows = {
      {0ns, 0, 0},
      {1ms, 0, 1000},
      {1ms + 999ns, 0, 1000},  // the fraction of a microsecond is dropped
      {1ms + 1us, 1, 1001},
      {10ms, 1, 10000},
      {100ms, 2, 100000},
      {100ms + 1us, 3, 100001},
      {std::chrono::nanoseconds::max(), 3, 9223372036854775},
  };
  for (const Row& row : rows) {
    DispatchMetrics m;
    EXPECT_EQ(m.send_wait.record(row.wait), row.micros) << row.wait.count();
    const std::array<std::uint64_t, 4> got = {m.send_wait.le_1ms.load(), m.send_wait.le_10ms.load(),
                                              m.send_wait.le_100ms.load(), m.send_wait.gt_100ms.load()};
    std::array<std::uint64_t, 4> want{};
    want[static_cast<std::size_t>(row.bucket)] = 1;
    EXPECT_EQ(got, want) << row.wait.count();
  }
}

TEST(DispatchMetrics, SnapshotsResetCountersAndReportDroppedLinesAsADelta) {
  DispatchMetrics m;
  std::atomic<std::uint64_t> dropped{7};
  std::uint64_t previous = 0;
  m.send_wait.record(5ms);
  m.inc_events_broadcast();
  m.inc_events_broadcast();
  m.inc_lag_count();
  EXPECT_EQ(build_metrics_snapshot(m, previous, dropped), (MetricsSnapshot{0, 1, 0, 0, 2, 1, 7}));
  EXPECT_EQ(build_metrics_snapshot(m, previous, dropped), MetricsSnapshot{}) << "a quiet period reports zeros";
  dropped = 3;  // the writer's total went down: no negative delta, and the lower total is kept
  EXPECT_EQ(build_metrics_snapshot(m, previous, dropped).dropped_lines, 0u);
  EXPECT_EQ(previous, 3u);
  dropped = 5;
  EXPECT_EQ(build_metrics_snapshot(m, previous, dropped).dropped_lines, 2u);
}

rt::Task<void> tick_twice_then_stop(MetricsTickInputs inputs, rt::watch::Sender<bool> shutdown) {
  inputs.metrics->inc_events_broadcast();
  auto task = rt::spawn(run_dispatch_metrics_tick(std::move(inputs)));
  co_await rt::sleep(25s);
  shutdown.send_replace(true);
  (void)co_await task.join();
}

TEST(DispatchMetrics, TheTickLogsEveryTenVirtualSecondsAndSetsTheCanary) {
  base::log::Capture logs;
  rt::TestRuntime rt;
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel(false);
  auto canary = std::make_shared<std::atomic<bool>>(false);
  MetricsTickInputs inputs{shutdown_rx,
                           DispatchMetrics::shared(),
                           std::make_shared<std::atomic<std::uint64_t>>(4),
                           std::make_shared<std::atomic<std::uint64_t>>(2),
                           canary,
                           10000ms};
  const auto start = rt.clock().now();
  rt.block_on(tick_twice_then_stop(std::move(inputs), std::move(shutdown_tx)));
  EXPECT_EQ(rt.clock().now() - start, 25s);
  const auto lines = logs.lines_with_message("dispatch metrics tick");
  ASSERT_EQ(lines.size(), 2u) << "ticks at 10 s and 20 s; none at start and none on shutdown";
  EXPECT_TRUE(canary->load());
  const std::string& first = lines[0];
  EXPECT_NE(first.find("ostrawind_daemon::dispatch_metrics"), std::string::npos);
  std::size_t at = 0;
  for (const char* field : {"\"events_broadcast\":1", "\"subscribers\":2", "\"lag_count\":0", "\"dropped_lines\":4",
                            "\"send_wait_le_1ms\":0", "\"send_wait_le_10ms\":0", "\"send_wait_le_100ms\":0",
                            "\"send_wait_gt_100ms\":0"}) {
    const std::size_t next = first.find(field, at);
    ASSERT_NE(next, std::string::npos) << field << " in order in " << first;
    at = next;
  }
  EXPECT_NE(lines[1].find("\"events_broadcast\":0"), std::string::npos);
  EXPECT_NE(lines[1].find("\"dropped_lines\":0"), std::string::npos);
}

// ---- broadcast capacity ----

TEST(BroadcastCapacity, OnlyAPositiveDecimalUpToTheCeilingOverridesTheDefault) {
  const std::vector<std::pair<std::optional<std::string_view>, std::size_t>> rows = {
      {std::nullopt, 20000}, {"abc", 20000},      {"-5", 20000},     {"0", 20000},     {"", 20000},
      {"+", 20000},          {"++64", 20000},     {"64", 64},        {"+64", 64},      {" 64", 20000},
      {"64 ", 20000},        {"1048576", 1048576}, {"1048577", 20000}, {"99999999999999999999999", 20000},
      {"\xff\xfe", 20000},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(parse_broadcast_capacity(text), want) << text.value_or("<unset>");
}

// ---- scoped sender ----

TEST(ScopedEventSender, StampsOnlyKindsThatNameASubagentAndNeverOverwrites) {
  auto [tx, rx] = rt::mpsc::channel<DaemonEvent>(8);
  const ScopedEventSender unscoped(tx);
  const ScopedEventSender scoped = unscoped.rebind_scope("sub:ada");
  const ScopedEventSender rebound = scoped.rebind_scope("sub:bohr");
  EXPECT_EQ(unscoped.scope(), std::nullopt);
  EXPECT_EQ(scoped.scope(), "sub:ada") << "rebinding leaves the original unchanged";
  EXPECT_EQ(rebound.scope(), "sub:bohr");

  struct Row {
    const ScopedEventSender* sender;
    DaemonEvent in;
    DaemonEvent want;
  };
  const DaemonEvent started(DaemonEvent::SubagentStarted{"sub:x", "t", "m", std::nullopt});
  const DaemonEvent idle(DaemonEvent::SessionIdle{});
  std::vector<Row> rows;
  rows.push_back({&unscoped, job_event("1"), job_event("1")});
  rows.push_back({&scoped, job_event("2"), job_event("2", "sub:ada")});
  rows.push_back({&scoped, job_event("3", "sub:other"), job_event("3", "sub:other")});
  rows.push_back({&rebound, job_event("4"), job_event("4", "sub:bohr")});
  rows.push_back({&scoped, started, started});
  rows.push_back({&scoped, idle, idle});
  for (Row& row : rows) {
    DaemonEvent stamped = row.in;
    row.sender->stamp(stamped);
    EXPECT_EQ(stamped, row.want) << stamped.type_name();
  }
}

// ---- the actor ----

struct Wiring {
  rt::mpsc::Sender<DaemonEvent> events;
  rt::mpsc::CloseHandle<DaemonEvent> close;
  EnvelopeSender broadcast;
  rt::watch::Receiver<bool> drained_rx;
  rt::mpsc::UnboundedSender<DrainReply> drains;
  std::shared_ptr<std::atomic<std::uint64_t>> seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::JoinHandle<void> actor;
};

// `drained_already`: the shutdown sequence set the signal before the actor ended.
Wiring start_actor(std::size_t capacity = 64, bool drained_already = false) {
  auto [events, events_rx] = rt::mpsc::channel<DaemonEvent>(kEventChannelCapacity);
  auto [broadcast, first] = rt::broadcast::channel<SharedEnvelope>(capacity);
  auto [drained, drained_rx] = rt::watch::channel(false);
  if (drained_already) {
    drained.send_replace(true);
    drained_rx.borrow_and_update();
  }
  auto [drains, drains_rx] = rt::mpsc::unbounded_channel<DrainReply>();
  Wiring w{events, events_rx.close_handle(), broadcast, drained_rx, drains};
  w.actor = rt::spawn(dispatch_actor(core::SessionId::random(), std::move(events_rx), std::move(broadcast),
                                     std::move(drained), std::move(drains_rx), w.seq));
  return w;
}

rt::Task<void> numbers_from_zero_even_without_subscribers() {
  Wiring w = start_actor();
  for (const char* id : {"unseen-0", "unseen-1"}) {
    DaemonEvent event = job_event(id);
    co_await w.events.send(std::move(event));
  }
  EXPECT_TRUE(co_await request_drain(w.drains));
  EXPECT_EQ(w.seq->load(), 2u) << "envelopes nobody receives still use their numbers";
  auto sub = w.broadcast.subscribe();
  DaemonEvent a = job_event("a");
  co_await w.events.send(std::move(a));
  auto got = co_await sub.recv();
  EXPECT_TRUE(got.has_value());
  if (got) {
    EXPECT_EQ((*got)->envelope.seq, std::optional<std::uint64_t>(2));
    EXPECT_EQ(job_id(**got), "a");
    EXPECT_TRUE((*got)->json.starts_with(R"({"seq":2,"emitted_at":")")) << (*got)->json;
  }
  w.close.close();
  co_await w.actor.join();
}

TEST(DispatchActor, NumbersFromZeroAndNumbersEnvelopesNobodyReceives) {
  rt::TestRuntime rt;
  rt.block_on(numbers_from_zero_even_without_subscribers());
}

rt::Task<void> drain_waits_for_queued_events() {
  Wiring w = start_actor();
  auto sub = w.broadcast.subscribe();
  co_await rt::yield_now();  // the actor parks on an empty input
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.events.try_send(job_event(std::to_string(i))));
  EXPECT_TRUE(co_await request_drain(w.drains));
  for (std::uint64_t i = 0; i < 5; ++i) {
    auto got = sub.try_recv();
    EXPECT_TRUE(got.has_value()) << "envelope " << i << " must be out before the reply";
    if (got) {
      EXPECT_EQ((*got)->envelope.seq, std::optional<std::uint64_t>(i));
    }
  }
  // With the request channel closed the actor goes on with events alone.
  w.drains = rt::mpsc::unbounded_channel<DrainReply>().first;
  DaemonEvent after_event = job_event("after");
  co_await w.events.send(std::move(after_event));
  auto after = co_await sub.recv();
  EXPECT_TRUE(after && job_id(**after) == "after");
  w.close.close();
  co_await w.actor.join();
}

TEST(DispatchActor, ADrainBarrierIsAnsweredAfterTheQueuedEventsAreBroadcast) {
  rt::TestRuntime rt;
  rt.block_on(drain_waits_for_queued_events());
}

rt::Task<void> closing_ends_the_actor_while_senders_live() {
  base::log::Capture logs;
  Wiring w = start_actor(64, true);
  auto sub = w.broadcast.subscribe();
  const ScopedEventSender scoped(w.events, "sub:ada");
  DaemonEvent last_event = job_event("last");
  EXPECT_TRUE(co_await scoped.send(std::move(last_event)));
  w.close.close();  // `w.events` and `scoped` stay alive
  co_await w.actor.join();
  auto last = sub.try_recv();
  EXPECT_TRUE(last && job_id(**last) == "last") << "what was queued is still broadcast";
  EXPECT_TRUE(w.drained_rx.borrow());
  EXPECT_TRUE((co_await w.drained_rx.changed()).has_value()) << "set again even though already true";
  const auto exiting = logs.lines_with_message("dispatch actor: mpsc closed, exiting");
  EXPECT_EQ(exiting.size(), 1u);
  if (!exiting.empty()) {
    EXPECT_NE(exiting[0].find("ostrawind_daemon::dispatch"), std::string::npos);
  }

  DaemonEvent lost = job_event("lost");
  auto refused = co_await scoped.send(std::move(lost));
  EXPECT_FALSE(refused.has_value());
  if (!refused) {
    EXPECT_EQ(refused.error().value, job_event("lost", "sub:ada")) << "the stamped event comes back";
  }
  EXPECT_FALSE(co_await request_drain(w.drains)) << "no actor, no barrier";
}

TEST(DispatchActor, TheCloseHandleEndsItWhileSendersLiveAndLaterSendsFail) {
  rt::TestRuntime rt;
  rt.block_on(closing_ends_the_actor_while_senders_live());
}

rt::Task<void> dropping_every_sender_ends_the_actor() {
  Wiring w = start_actor();
  w.events = rt::mpsc::channel<DaemonEvent>(1).first;  // the only sender of the actor's input is gone
  co_await w.actor.join();
  EXPECT_TRUE(w.drained_rx.borrow());
}

TEST(DispatchActor, DroppingEverySenderEndsIt) {
  rt::TestRuntime rt;
  rt.block_on(dropping_every_sender_ends_the_actor());
}

// ---- stress: producers on several threads, 16 subscribers, one stalled ----

constexpr std::size_t kRing = 4096;
constexpr std::uint64_t kPhase = 3000;  // below the ring, so a subscriber that keeps up never lags

rt::Task<void> produce(ScopedEventSender sender, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    DaemonEvent event = job_event("p");
    auto sent = co_await sender.send(std::move(event));
    EXPECT_TRUE(sent.has_value());
  }
}

rt::Task<std::string> follow(EnvelopeReceiver sub, std::shared_ptr<std::atomic<std::uint64_t>> seen, std::uint64_t total) {
  std::uint64_t expect = 0;
  while (expect < total) {
    auto got = co_await sub.recv();
    if (!got) co_return "lagged or closed at " + std::to_string(expect);
    if ((*got)->envelope.seq != expect) co_return "gap at " + std::to_string(expect);
    ++expect;
    seen->store(expect);
  }
  co_return "";
}

struct StalledResult {
  std::vector<std::uint64_t> lags;
  std::vector<std::uint64_t> seqs;
};

rt::Task<StalledResult> read_stalled(EnvelopeReceiver* sub) {
  StalledResult out;
  for (;;) {
    auto got = sub->try_recv();
    if (!got) {
      if (got.error().kind == rt::broadcast::TryRecvError::Kind::lagged) {
        out.lags.push_back(got.error().skipped);
        continue;
      }
      co_return out;
    }
    out.seqs.push_back(*(*got)->envelope.seq);
  }
}

rt::Task<void> wait_until_all(const std::vector<std::shared_ptr<std::atomic<std::uint64_t>>>& seen, std::uint64_t n) {
  for (;;) {
    bool all = true;
    for (const auto& s : seen) all = all && s->load() >= n;
    if (all) co_return;
    co_await rt::sleep(1ms);
  }
}

rt::Task<void> stress() {
  Wiring w = start_actor(kRing);
  auto stalled = w.broadcast.subscribe();
  std::vector<std::shared_ptr<std::atomic<std::uint64_t>>> seen;
  std::vector<rt::JoinHandle<std::string>> fast;
  for (int i = 0; i < 15; ++i) {
    seen.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
    fast.push_back(rt::spawn(follow(w.broadcast.subscribe(), seen.back(), 2 * kPhase)));
  }
  const ScopedEventSender main(w.events);
  for (std::uint64_t phase = 1; phase <= 2; ++phase) {
    std::vector<rt::JoinHandle<void>> producers;
    for (int p = 0; p < 4; ++p) producers.push_back(rt::spawn(produce(main.rebind_scope("sub:" + std::to_string(p)), kPhase / 4)));
    for (auto& p : producers) co_await p.join();
    co_await wait_until_all(seen, phase * kPhase);
  }
  for (auto& f : fast) {
    auto r = co_await f.join();
    EXPECT_EQ(r.value_or("panicked"), "");
  }
  const StalledResult s = co_await read_stalled(&stalled);
  EXPECT_EQ(s.lags, std::vector<std::uint64_t>{2 * kPhase - kRing}) << "one Lagged, then it continues";
  EXPECT_EQ(s.seqs.size(), kRing);
  for (std::size_t i = 0; i < s.seqs.size(); ++i) EXPECT_EQ(s.seqs[i], 2 * kPhase - kRing + i);
  w.close.close();
  co_await w.actor.join();
}

TEST(DispatchActor, StressManyProducersSixteenSubscribersOneStalled) {
  rt::Runtime runtime({.worker_threads = 4});
  runtime.block_on(stress());
}

}  // namespace
}  // namespace ow::daemon::dispatch
