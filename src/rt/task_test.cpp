#include "rt/runtime.hpp"
#include "rt/time.hpp"

#include <gtest/gtest.h>

namespace ow::rt {
namespace {

using namespace std::chrono_literals;

Task<int> add(int a, int b) {
  co_await sleep(1s);
  co_return a + b;
}

TEST(Task, SpawnAndJoinOnMultiThreadRuntime) {
  Runtime runtime(RuntimeOptions{.worker_threads = 2});
  EXPECT_EQ(runtime.block_on(add(2, 3)), 0 + 5);
}

}  // namespace
}  // namespace ow::rt
