#include "base/random.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ow::base {
namespace {

TEST(Random, DrawsDoNotRepeat) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(random_u64()).second);

  for (std::size_t size : {1u, 16u, 63u, 64u, 300u}) {
    std::vector<std::uint8_t> a(size), b(size);
    fill_random(a);
    fill_random(b);
    if (size >= 16) {
      EXPECT_NE(a, b) << size;
    }
  }
}

TEST(Random, RangesAreRespectedAndCovered) {
  struct Case {
    std::int64_t low, high;
  };
  const std::vector<Case> cases = {{0, 0}, {-3, 2}, {5, 6}, {-1, 0}};
  for (const auto& c : cases) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      auto v = random_in_range(c.low, c.high);
      ASSERT_GE(v, c.low);
      ASSERT_LE(v, c.high);
      seen.insert(v);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.high - c.low + 1));
  }
  // The full 64-bit span must not overflow into a zero-width range.
  std::set<std::int64_t> wide;
  for (int i = 0; i < 100; ++i)
    wide.insert(random_in_range(std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()));
  EXPECT_GT(wide.size(), 90u);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(random_below(3), 3u);
  EXPECT_EQ(random_below(1), 0u);
}

TEST(Random, ThreadsGetIndependentStreams) {
  std::array<std::uint64_t, 4> values{};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < values.size(); ++i)
    threads.emplace_back([&values, i] { values[i] = random_u64(); });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> distinct(values.begin(), values.end());
  EXPECT_EQ(distinct.size(), values.size());
}

// The per-thread buffer is filled before the fork; the child must not hand out the bytes the
// parent hands out next.
TEST(Random, ForkedChildDoesNotRepeatParent) {
  (void)random_u64();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::uint64_t v = random_u64();
    ssize_t n = write(fds[1], &v, sizeof v);
    _exit(n == sizeof v ? 0 : 1);
  }
  close(fds[1]);
  std::uint64_t parent = random_u64();
  std::uint64_t child = 0;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_NE(parent, child);
}

TEST(Random, ShufflesThroughSecureRandom) {
  std::vector<int> v(50);
  std::iota(v.begin(), v.end(), 0);
  auto shuffled = v;
  std::shuffle(shuffled.begin(), shuffled.end(), SecureRandom{});
  EXPECT_NE(shuffled, v);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, v);
}

}  // namespace
}  // namespace ow::base
