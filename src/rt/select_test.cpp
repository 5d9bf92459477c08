#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ow::rt {
namespace {

using namespace std::chrono_literals;

Task<std::vector<std::size_t>> biased_order() {
  auto [a_tx, a] = mpsc::unbounded_channel<int>();
  auto [b_tx, b] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < 3; ++i) {
    (void)a_tx.send(i);
    (void)b_tx.send(i);
  }
  std::vector<std::size_t> winners;
  for (int i = 0; i < 6; ++i) {
    auto r = co_await select_biased(a.on_recv(), b.on_recv());
    winners.push_back(r.index());
  }
  co_return winners;
}

TEST(Select, BiasedTakesTheFirstReadyBranchInOrder) {
  TestRuntime rt;
  EXPECT_EQ(rt.block_on(biased_order()), (std::vector<std::size_t>{0, 0, 0, 1, 1, 1}));
}

Task<std::array<int, 2>> random_spread() {
  auto [a_tx, a] = mpsc::unbounded_channel<int>();
  auto [b_tx, b] = mpsc::unbounded_channel<int>();
  std::array<int, 2> wins{};
  for (int i = 0; i < 200; ++i) {
    (void)a_tx.send(i);
    (void)b_tx.send(i);
    auto r = co_await select_random(a.on_recv(), b.on_recv());
    ++wins[r.index()];
    // Put back what the winner took so both stay ready.
    if (r.index() == 0) {
      (void)a.try_recv();
    } else {
      (void)b.try_recv();
    }
    (void)a.try_recv();
    (void)b.try_recv();
  }
  co_return wins;
}

TEST(Select, RandomPicksEveryReadyBranchSometimes) {
  set_select_seed(7);
  TestRuntime rt;
  auto wins = rt.block_on(random_spread());
  EXPECT_GT(wins[0], 50);
  EXPECT_GT(wins[1], 50);
}

Task<std::size_t> wait_until_one_fires(watch::Receiver<int>* cancel, Notify* notify, broadcast::Receiver<int>* events) {
  auto r = co_await select_biased(cancel->on_changed(), notify->notified(), events->on_recv(), on_sleep(10s));
  co_return r.index();
}

Task<std::vector<std::size_t>> each_branch_kind_wakes_the_select() {
  auto [cancel_tx, cancel] = watch::channel<int>(0);
  Notify notify;
  auto [events_tx, events] = broadcast::channel<int>(4);
  std::vector<std::size_t> winners;
  for (int kind = 0; kind < 4; ++kind) {
    auto waiting = spawn(wait_until_one_fires(&cancel, &notify, &events));
    co_await yield_now();
    if (kind == 0) cancel_tx.send_replace(1);
    if (kind == 1) notify.notify_one();
    if (kind == 2) (void)events_tx.send(1);
    winners.push_back((co_await waiting.join()).value());
  }
  co_return winners;
}

TEST(Select, EveryKindOfBranchWakesAWaitingSelect) {
  TestRuntime rt;
  EXPECT_EQ(rt.block_on(each_branch_kind_wakes_the_select()), (std::vector<std::size_t>{0, 1, 2, 3}));
}

Task<void> loser_keeps_its_item() {
  auto [a_tx, a] = mpsc::unbounded_channel<int>();
  auto [b_tx, b] = mpsc::unbounded_channel<int>();
  (void)a_tx.send(1);
  (void)b_tx.send(2);
  auto r = co_await select_biased(a.on_recv(), b.on_recv());
  EXPECT_EQ(r.index(), 0u);
  EXPECT_EQ(b.try_recv().value(), 2);  // the losing branch had consumed nothing
}

TEST(Select, LosingBranchConsumesNothing) {
  TestRuntime rt;
  rt.block_on(loser_keeps_its_item());
}

// Producers on plain threads, a consumer task that keeps losing races against a short timer and
// against another channel, on a multi-thread runtime: every item must arrive exactly once.
Task<std::uint64_t> consume_all(mpsc::Receiver<std::uint64_t> a, mpsc::Receiver<std::uint64_t> b,
                                std::size_t expected) {
  std::uint64_t sum = 0;
  std::size_t received = 0;
  bool a_open = true;
  bool b_open = true;
  while (a_open || b_open) {
    auto r = co_await select_random(a.on_recv(), b.on_recv(), on_sleep(50us));
    if (r.index() == 2) continue;
    auto& item = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    if (!item) {
      (r.index() == 0 ? a_open : b_open) = false;
      if (!a_open && !b_open) break;
      continue;
    }
    sum += *item;
    ++received;
  }
  EXPECT_EQ(received, expected);
  co_return sum;
}

TEST(Select, StressNeverLosesAnItem) {
  constexpr int kThreadsPerChannel = 4;
  constexpr std::uint64_t kPerThread = 2000;
  Runtime runtime(RuntimeOptions{.worker_threads = 3});
  auto [a_tx, a] = mpsc::channel<std::uint64_t>(16);
  auto [b_tx, b] = mpsc::unbounded_channel<std::uint64_t>();
  auto consumer = runtime.spawn(consume_all(std::move(a), std::move(b), 2 * kThreadsPerChannel * kPerThread));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreadsPerChannel; ++t) {
    producers.emplace_back([tx = a_tx, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        std::uint64_t v = t * kPerThread + i;
        while (true) {
          auto sent = tx.try_send(v);
          if (sent || sent.error().is_closed()) break;
          std::this_thread::yield();
        }
      }
    });
    producers.emplace_back([tx = b_tx, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) (void)tx.send(t * kPerThread + i);
    });
  }
  { auto drop_a = std::move(a_tx); auto drop_b = std::move(b_tx); }
  for (auto& p : producers) p.join();
  consumer.state()->wait_blocking();
  auto sum = consumer.try_join().value().value();
  std::uint64_t n = kThreadsPerChannel * kPerThread;
  EXPECT_EQ(sum, 2 * (n * (n - 1) / 2));
}

}  // namespace
}  // namespace ow::rt
