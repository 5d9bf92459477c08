// The jobs viewer's bookkeeping: which detail data survives a selection, which answers are
// still taken, and how a followed job is polled.
#include "cli/tui/state/jobs_viewer_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace ow::cli::tui {
namespace {

using namespace std::chrono_literals;

core::JobOutputPage page(std::uint64_t offset, std::size_t bytes, std::uint64_t total) {
  return core::JobOutputPage{"job_1", core::JobOutputChannel::Stdout, offset, 4096, total, std::string(bytes, 'x')};
}

TEST(JobsViewerState, BeginDetailStateKeepsOnlyTheSameJobsData) {
  struct Row {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::uint32_t> sub;
    bool same;
  };
  const Row rows[] = {
      {"same handle, no sub-row", "job_1", std::nullopt, true},
      {"same handle, another sub-row", "job_1", 2, false},
      {"another handle", "job_2", std::nullopt, false},
      {"nothing", std::nullopt, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobsViewerMk2State v;
    v.begin_detail_state("job_1", std::nullopt);
    v.output_page = page(0, 10, 10);
    v.result_error = "gone";
    v.history_error = "gone";
    v.output_offset = 4096;
    v.detail_scroll = 7;
    v.in_flight_output_request = JobOutputRequest{3, 0, core::JobOutputChannel::Stdout};
    v.final_follow_done = true;
    v.following = true;
    v.output_generation = 3;
    EXPECT_EQ(v.begin_detail_state(row.key, row.sub), row.same);
    EXPECT_EQ(v.output_page.has_value(), row.same);
    EXPECT_EQ(v.result_error.has_value(), row.same);
    EXPECT_EQ(v.history_error.has_value(), row.same);
    EXPECT_EQ(v.output_offset, row.same ? 4096u : 0u);
    EXPECT_EQ(v.in_flight_output_request.has_value(), row.same);
    EXPECT_EQ(v.final_follow_done, row.same);
    // What belongs to the viewer rather than to the job stays.
    EXPECT_TRUE(v.following);
    EXPECT_EQ(v.output_generation, 3u);
  }
}

TEST(JobsViewerState, OnlyTheNewestResultOfTheSameJobIsTaken) {
  JobsViewerMk2State v;
  const std::uint64_t first = v.begin_result_request("job_1");
  const std::uint64_t second = v.begin_result_request("job_1");
  EXPECT_FALSE(v.accepts_result("job_1", first));
  EXPECT_TRUE(v.accepts_result("job_1", second));
  EXPECT_FALSE(v.accepts_result("job_2", second));
  const std::uint64_t history = v.begin_history_request("agent_1");
  EXPECT_TRUE(v.history_loading);
  EXPECT_TRUE(v.accepts_history("agent_1", history));
  EXPECT_FALSE(v.accepts_history("agent_1", history + 1));
  v.fail_history_page("down");
  EXPECT_FALSE(v.history_loading);
  EXPECT_EQ(v.history_error, "down");
}

TEST(JobsViewerState, GenerationsStopAtTheirLargestValue) {
  JobsViewerMk2State v;
  v.result_generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(v.begin_result_request("job_1"), std::numeric_limits<std::uint64_t>::max());
  v.output_generation = std::numeric_limits<std::uint64_t>::max();
  v.following = true;
  EXPECT_EQ(v.follow_tick_request(rt::Instant{} + 1s, 10)->generation, std::numeric_limits<std::uint64_t>::max());
}

TEST(JobsViewerState, FollowingPollsTheTailAtMostTwiceASecond) {
  const rt::Instant t0 = rt::Instant{} + 10s;
  struct Row {
    const char* name;
    std::optional<rt::Duration> last_ago;  // none: never polled
    std::uint64_t total;
    std::optional<std::uint64_t> offset;   // none: no request
  };
  const Row rows[] = {
      {"first poll", std::nullopt, 5000, 3976},
      {"300 ms after the last", 300ms, 5000, std::nullopt},
      {"600 ms after the last", 600ms, 5000, 3976},
      {"a total below the tail window", std::nullopt, 700, 0},
      {"a clock that went back", -100ms, 5000, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobsViewerMk2State v;
    v.following = true;
    if (row.last_ago) v.last_follow_at = t0 - *row.last_ago;
    const auto request = v.follow_tick_request(t0, row.total);
    ASSERT_EQ(request.has_value(), row.offset.has_value());
    if (!request) continue;
    EXPECT_EQ(request->offset, *row.offset);
    EXPECT_EQ(v.output_offset, *row.offset);
    EXPECT_EQ(v.latest_output_request, request);
    EXPECT_EQ(v.in_flight_output_request, request);
    EXPECT_EQ(v.last_follow_at, t0);
  }
}

TEST(JobsViewerState, NoPollWhileOneIsInFlightAndOneLastPollAfterTheJobStopped) {
  JobsViewerMk2State v;
  v.following = true;
  ASSERT_TRUE(v.follow_tick_request(rt::Instant{} + 1s, 100));
  EXPECT_FALSE(v.follow_tick_request(rt::Instant{} + 5s, 100)) << "the first poll is unanswered";
  EXPECT_FALSE(v.terminal_final_follow_request(100)) << "nor a final one";
  v.in_flight_output_request.reset();
  const auto last = v.terminal_final_follow_request(2000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->offset, 976u);
  EXPECT_FALSE(v.following);
  v.in_flight_output_request.reset();
  EXPECT_FALSE(v.terminal_final_follow_request(2000)) << "exactly one";
  EXPECT_FALSE(v.follow_tick_request(rt::Instant{} + 9s, 2000));
}

TEST(JobsViewerState, OutputBelowOnlyWhilePagedAwayFromTheTail) {
  struct Row {
    const char* name;
    bool paged, following;
    std::uint64_t offset, total;
    std::size_t bytes;
    bool below;
  };
  const Row rows[] = {
      {"paged, page short of the total", true, false, 4096, 9000, 1024, true},
      {"following, page short of the total", true, true, 4096, 9000, 1024, false},
      {"paged, page reaching the total", true, false, 7976, 9000, 1024, false},
      {"not paged", false, false, 0, 9000, 1024, false},
      {"an offset that would overflow", true, false, std::numeric_limits<std::uint64_t>::max(), 9000, 10, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobsViewerMk2State v;
    v.paged = row.paged;
    v.following = row.following;
    v.output_page = page(row.offset, row.bytes, row.total);
    EXPECT_EQ(v.has_output_below(), row.below);
  }
  EXPECT_FALSE(JobsViewerMk2State{}.has_output_below()) << "nothing loaded";
}

TEST(JobsViewerState, ResetKeepsOnlyTheSelectedHandle) {
  JobsViewerMk2State v;
  v.selected_handle = "job_1";
  v.selected_sub = 3;
  v.folded = {"a"};
  v.search_text = "x";
  v.window_stale = false;
  v.window_sequence = 9;
  v.reset_with_selection(v.selected_handle);
  EXPECT_EQ(v.selected_handle, "job_1");
  EXPECT_EQ(v.detail_key, "job_1");
  EXPECT_FALSE(v.selected_sub);
  EXPECT_TRUE(v.folded.empty());
  EXPECT_TRUE(v.search_text.empty());
  EXPECT_TRUE(v.window_stale);
  EXPECT_EQ(v.window_sequence, 0u);
  EXPECT_EQ(v.window_request, core::JobsWindowRequestV1{});
}

}  // namespace
}  // namespace ow::cli::tui
