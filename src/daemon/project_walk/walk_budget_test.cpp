#include "daemon/project_walk/walk_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

namespace ow::daemon::project_walk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A hand-moved clock that counts its readings.
class CountingClock final : public rt::Clock {
 public:
  rt::Instant now() const override {
    ++reads;
    return inner.now();
  }
  rt::UtcTime utc_now() const override { return inner.utc_now(); }
  std::uint64_t add_timer(rt::Instant, std::shared_ptr<rt::detail::Waker>) override { return 0; }
  void cancel_timer(std::uint64_t) override {}

  rt::ManualClock inner;
  mutable std::atomic<int> reads{0};
};

TEST(WalkBudget, AnswersAtAndAroundTheDeadline) {
  struct Row {
    const char* what;
    rt::Duration timeout;
    rt::Duration elapsed;   // before the one check
    bool within;
  };
  const Row rows[] = {
      {"one nanosecond before the deadline", seconds(30), seconds(30) - nanoseconds(1), true},
      {"exactly at the deadline", seconds(30), seconds(30), false},
      {"past the deadline", seconds(30), seconds(31), false},
      {"a zero timeout fails the first check", rt::Duration::zero(), rt::Duration::zero(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto clock = std::make_shared<CountingClock>();
    const WalkBudget budget = WalkBudget::with_timeout(row.timeout, clock);
    clock->inner.advance(row.elapsed);
    EXPECT_EQ(budget.tick(), row.within);
    EXPECT_EQ(budget.is_exhausted(), !row.within);
  }
}

TEST(WalkBudget, ADeadlineGivenByTheCallerIsKeptAsGiven) {
  auto clock = std::make_shared<CountingClock>();
  const rt::Instant deadline = clock->inner.now() + seconds(5);
  const WalkBudget budget = WalkBudget::with_deadline(deadline, clock);
  clock->inner.advance(seconds(5) - nanoseconds(1));
  EXPECT_TRUE(budget.tick());
  clock->inner.advance(nanoseconds(1));
  EXPECT_FALSE(budget.tick());
  // An instant already behind the clock is spent at the first check.
  EXPECT_FALSE(WalkBudget::with_deadline(deadline - seconds(1), clock).tick());
  // The production clock by default: a deadline far ahead leaves the walk going.
  EXPECT_TRUE(WalkBudget::with_deadline(rt::system_clock()->now() + std::chrono::hours(1)).tick());
}

TEST(WalkBudget, APassedDeadlineReadsExhaustedOnlyOnceACheckSawIt) {
  auto clock = std::make_shared<CountingClock>();
  const WalkBudget budget = WalkBudget::with_timeout(seconds(1), clock);
  clock->inner.advance(seconds(2));
  EXPECT_FALSE(budget.is_exhausted());
  const int before = clock->reads.load();
  EXPECT_FALSE(budget.is_exhausted());
  EXPECT_EQ(clock->reads.load(), before) << "is_exhausted never reads the clock";
  EXPECT_FALSE(budget.tick());
  EXPECT_TRUE(budget.is_exhausted());
}

TEST(WalkBudget, CopiesShareTheFlagAndStopReadingTheClock) {
  auto clock = std::make_shared<CountingClock>();
  std::optional<WalkBudget> original = WalkBudget::with_timeout(seconds(1), clock);
  const WalkBudget worker = *original;
  std::optional<WalkBudget> other = *original;
  EXPECT_TRUE(worker.tick());
  clock->inner.advance(seconds(1));
  EXPECT_FALSE(worker.tick());
  // Once spent, the flag answers alone.
  const int reads = clock->reads.load();
  EXPECT_FALSE(other->tick());
  EXPECT_FALSE(original->tick());
  EXPECT_EQ(clock->reads.load(), reads);
  EXPECT_TRUE(original->is_exhausted());
  original.reset();
  other.reset();
  EXPECT_TRUE(worker.is_exhausted()) << "dropping copies leaves the flag as it was";
  EXPECT_FALSE(worker.tick());
}

}  // namespace
}  // namespace ow::daemon::project_walk
