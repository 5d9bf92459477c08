// A forced tool choice the provider refuses with HTTP 400 before any output: the attempt goes
// once more on the reminder path, at stream start and mid-stream alike.
#include <gtest/gtest.h>

#include "daemon/agent_loop/stream_consumer/stream_start.hpp"
#include "daemon/agent_loop/stream_consumer/testing/stream_consumer_testing.hpp"

namespace ow::daemon::agent_loop {
namespace {

using namespace providers::testing;
using testing::ConsumerTest;
using testing::count_lines;
using testing::Feed;
using D = StreamStartDisposition;
using O = StreamConsumeOutcome;

constexpr std::string_view kAtStart =
    "zero-output forced tool_choice submission rejected with HTTP 400; switching to reminder path";
constexpr std::string_view kMidStream =
    "zero-output forced tool_choice submission rejected with HTTP 400 at stream_chunk; switching to reminder path";

core::ProviderError http(std::string code) { return core::ProviderError{core::ProviderError::Other{std::move(code), "bad request"}}; }

struct Row {
  const char* name;
  core::ProviderError error;
  bool forced;
  bool used;   // the backstop already taken in this turn
  bool taken;
};

std::vector<Row> rows() {
  return {
      {"forced choice refused with 400", http("http_400"), true, false, true},
      {"second refusal in the turn", http("http_400"), true, true, false},
      {"no forced choice", http("http_400"), false, false, false},
      {"another 4xx", http("http_422"), true, false, false},
  };
}

class BackstopTest : public ConsumerTest {
 protected:
  void SetUp() override {
    ConsumerTest::SetUp();
    retry_config_.max_retries = 0;
  }
  void arm(const Row& row) {
    next_row();
    retry_.iteration = 4;
    retry_.attempt_forces_tool = row.forced;
    retry_.forced_tool_choice_backstop_used = row.used;
  }
};

TEST_F(BackstopTest, AtStreamStart) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    arm(row);
    base::log::Capture logs;
    StreamStartFailureContext context;
    context.attempt_start = rt::current_clock().now();
    context.retry_config = retry_config_;
    context.retry = &retry_;
    context.random = &random_;
    const D answer = block_on(handle_stream_start_error(runner_, row.error, context));
    drain_events();
    EXPECT_EQ(count_lines(logs, kAtStart, "\"outgoing_attempt_forced\":true"), row.taken ? 1u : 0u);
    EXPECT_EQ(std::holds_alternative<D::Retry>(answer.value), row.taken);
    EXPECT_EQ(retry_.iteration, row.taken ? 3u : 4u);
    EXPECT_EQ(retry_.forced_tool_choice_backstop_used, row.taken || row.used);
  }
}

TEST_F(BackstopTest, MidStreamOnlyBeforeAnyOutput) {
  struct Place {
    const char* name;
    std::vector<providers::TurnStreamItem> before;
  };
  for (const Place& place : {Place{"first item", {}}, Place{"after a usage chunk", {providers::testing::usage(5, 0)}}}) {
    for (const Row& row : rows()) {
      SCOPED_TRACE(std::string(place.name) + ": " + row.name);
      arm(row);
      base::log::Capture logs;
      Feed feed = Feed::make();
      feed.push(place.before);
      feed.push(failure(row.error));
      feed.close();
      auto handle = consume(runner_, std::move(feed.stream));
      const O outcome = finish(handle);
      drain_events();
      const bool taken = row.taken && place.before.empty();
      EXPECT_EQ(count_lines(logs, kMidStream, "\"phase\":\"stream_chunk\""), taken ? 1u : 0u);
      EXPECT_EQ(std::holds_alternative<O::Retry>(outcome.value), taken);
      EXPECT_EQ(retry_.forced_tool_choice_backstop_used, taken || row.used);
    }
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop
