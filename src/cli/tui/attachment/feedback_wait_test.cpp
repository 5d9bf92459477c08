// The teardown's wait for feedback submissions still on their way: at most 8 s in all, and a
// submission that outlasts it keeps running.
#include <gtest/gtest.h>

#include "cli/tui/attachment/startup_parts.hpp"
#include "cli/tui/link/feedback_submission.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::cli::tui::startup_parts {
namespace feedback_wait_test {
namespace {

using namespace std::chrono_literals;

rt::Task<void> submission_lasting(rt::Clock* clock, rt::Duration d) { co_await rt::sleep(*clock, d); }

rt::Task<std::size_t> wait_for_submissions(rt::Clock* clock, std::vector<rt::JoinHandle<void>>* handles) {
  co_return co_await wait_bounded(clock, handles, kFeedbackTeardownWait);
}

TEST(FeedbackTeardownWait, EightSecondsInAll) {
  const struct {
    const char* what;
    std::vector<rt::Duration> submissions;
    std::size_t still_running;
    rt::Duration waited;
  } rows[] = {
      {"none", {}, 0, 0s},
      {"one that lands in time", {3s}, 0, 3s},
      {"two that land by the bound together", {5s, 8s}, 0, 8s},
      {"one held for a minute", {60s}, 1, 8s},
      {"the bound is for all of them, not each", {6s, 60s}, 1, 8s},
  };
  for (const auto& r : rows) {
    rt::TestRuntime runtime;
    std::vector<rt::JoinHandle<void>> handles;
    for (const rt::Duration d : r.submissions) handles.push_back(runtime.spawn(submission_lasting(&runtime.clock(), d)));
    const rt::Instant start = runtime.clock().now();
    EXPECT_EQ(runtime.block_on(wait_for_submissions(&runtime.clock(), &handles)), r.still_running) << r.what;
    EXPECT_EQ(runtime.clock().now() - start, r.waited) << r.what;
    // What outlasted the wait was left running, not cancelled.
    for (auto& h : handles) EXPECT_FALSE(h.is_finished() && !h.try_join()->has_value()) << r.what;
  }
}

}  // namespace
}  // namespace feedback_wait_test
}  // namespace ow::cli::tui::startup_parts
