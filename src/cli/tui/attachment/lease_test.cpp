#include "cli/tui/attachment/lease.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::cli::tui {
namespace {

using namespace std::chrono_literals;
using client::HttpError;
using client::TuiTransportError;

enum class Answer { ok, not_found, conflict, bad_request, transport, hang };

// The daemon's answers to the renewals, in order; the last one repeats.
struct Script {
  std::deque<Answer> answers;
  std::vector<rt::Duration> asked_at;
};

struct ScriptedTransport {
  std::shared_ptr<Script> script;
  rt::Clock* clock = nullptr;
  using Response = std::expected<core::TuiAttachHeartbeatResponse, TuiTransportError>;

  rt::Task<Response> heartbeat_tui_attachment(core::TuiAttachHeartbeatRequest) const {
    return answer(script, clock);
  }
  static rt::Task<Response> answer(std::shared_ptr<Script> script, rt::Clock* clock) {
    script->asked_at.push_back(clock->now().time_since_epoch());
    const Answer a = script->answers.front();
    if (script->answers.size() > 1) script->answers.pop_front();
    switch (a) {
      case Answer::ok:
        co_return Response(core::TuiAttachHeartbeatResponse{});
      case Answer::not_found:
        co_return Response(std::unexpected(TuiTransportError{TuiTransportError::Http{HttpError{HttpError::NotFound{"lease_not_found", "gone"}}}}));
      case Answer::conflict:
        co_return Response(std::unexpected(TuiTransportError{TuiTransportError::Http{HttpError{HttpError::Conflict{"lease_owner_mismatch", "other"}}}}));
      case Answer::bad_request:
        co_return Response(std::unexpected(TuiTransportError{TuiTransportError::Http{HttpError{HttpError::BadRequest{"invalid_pid", "bad pid"}}}}));
      case Answer::transport:
        co_return Response(std::unexpected(TuiTransportError{TuiTransportError::Stream{"connection refused"}}));
      case Answer::hang:
        break;
    }
    co_await rt::sleep(*clock, std::chrono::hours(1000));
    co_return Response(core::TuiAttachHeartbeatResponse{});
  }
};

ClaimedTuiLease lease(std::uint64_t interval, std::uint64_t expiry) {
  return ClaimedTuiLease{core::TuiAttachmentLeaseId::parse("0191a7f0-0000-7000-8000-000000000001").value(), 42,
                         std::nullopt, interval, expiry};
}

rt::Task<std::optional<TuiExternalEvent>> next_within(rt::Clock* clock, TuiEventReceiver* rx, rt::Duration bound) {
  auto woke = co_await rt::select_biased(rx->on_recv(), rt::on_sleep(*clock, bound));
  if (woke.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(woke));
}

struct HeartbeatRun {
  std::optional<LeaseLostCause> cause;
  rt::Duration at{};  // since the heartbeat started
  std::vector<rt::Duration> asked_at;
};

HeartbeatRun run_heartbeat(std::uint64_t interval, std::uint64_t expiry, std::deque<Answer> answers,
                  rt::Duration bound = 1000s) {
  rt::TestRuntime test;
  auto script = std::make_shared<Script>(Script{std::move(answers), {}});
  auto [tx, rx] = external_channel();
  const rt::Instant start = test.clock().now();
  auto handle = spawn_tui_lease_heartbeat(test.runtime(), ScriptedTransport{script, &test.clock()}, lease(interval, expiry), tx);
  auto got = test.block_on(next_within(&test.clock(), &rx, bound));
  HeartbeatRun run;
  if (got) {
    if (auto* lost = std::get_if<TuiExternalEvent::LeaseLost>(&got->v)) run.cause = lost->cause;
    run.at = test.clock().now() - start;
  }
  for (rt::Duration d : script->asked_at) run.asked_at.push_back(d - start.time_since_epoch());
  handle.abort();
  return run;
}

TEST(LeaseHeartbeat, TimingFromTheClaim) {
  struct Row {
    std::uint64_t interval, expiry;
    HeartbeatTiming timing;
  };
  const Row rows[] = {
      {0, 0, {1s, 1s, 1s}},
      {1, 300, {1s, 1s, 300s}},
      {2, 300, {2s, 1s, 300s}},
      {20, 300, {20s, 10s, 300s}},
  };
  for (const Row& row : rows) EXPECT_EQ(heartbeat_timing(lease(row.interval, row.expiry)), row.timing) << row.interval;
}

TEST(LeaseHeartbeat, HowRenewalsEndTheLease) {
  struct Row {
    const char* name;
    std::uint64_t interval, expiry;
    std::deque<Answer> answers;
    std::optional<LeaseLostCause> cause;
    rt::Duration at;
  };
  const Row rows[] = {
      // Not found and conflict end it at once, however recent the last success.
      {"not found", 20, 300, {Answer::ok, Answer::not_found}, LeaseLostCause::ExpiredOrMissing, 40s},
      {"conflict", 20, 300, {Answer::conflict}, LeaseLostCause::ReplacedByOtherOwner, 20s},
      // The rest are tolerated for one whole expiry window since the last success.
      {"bad request", 20, 60, {Answer::bad_request}, LeaseLostCause::TransportExpired, 60s},
      {"transport", 20, 60, {Answer::ok, Answer::transport}, LeaseLostCause::TransportExpired, 80s},
      {"hanging renewal", 20, 60, {Answer::hang}, LeaseLostCause::TransportExpired, 60s},
      {"expiry of 0 is a second", 0, 0, {Answer::transport}, LeaseLostCause::TransportExpired, 1s},
      {"interleaved successes", 20, 50, {Answer::transport, Answer::ok, Answer::transport, Answer::ok, Answer::transport,
                                          Answer::ok, Answer::transport, Answer::ok, Answer::transport, Answer::ok},
       std::nullopt, 0s},
  };
  for (const Row& row : rows) {
    const HeartbeatRun run = run_heartbeat(row.interval, row.expiry, row.answers, 200s);
    EXPECT_EQ(run.cause, row.cause) << row.name;
    if (row.cause) {
      EXPECT_EQ(run.at, row.at) << row.name;
    }
  }
}

TEST(LeaseHeartbeat, RenewsOneIntervalApartAndGivesEachAttemptHalfOfIt) {
  const HeartbeatRun run = run_heartbeat(20, 300, {Answer::hang}, 75s);
  EXPECT_FALSE(run.cause);
  // Each attempt starts one interval after the previous one ended (at 20, then 30 + 20).
  ASSERT_GE(run.asked_at.size(), 2u);
  EXPECT_EQ(run.asked_at[0], 20s);
  EXPECT_EQ(run.asked_at[1], 50s);
}

TEST(LeaseHeartbeat, AFullChannelStillGetsTheNoticeOnce) {
  rt::TestRuntime test;
  auto script = std::make_shared<Script>(Script{{Answer::not_found}, {}});
  auto [tx, rx] = external_channel();
  for (std::size_t i = 0; i < kExternalChannelCapacity; ++i) {
    ASSERT_TRUE(tx.try_send(TuiExternalEvent(TuiExternalEvent::BusyWatchdogTick{})).has_value());
  }
  auto handle = spawn_tui_lease_heartbeat(test.runtime(), ScriptedTransport{script, &test.clock()}, lease(1, 300), tx);
  test.block_on(rt::sleep(test.clock(), 5s));
  std::size_t ticks = 0, lost = 0;
  for (int i = 0; i < 80; ++i) {
    auto item = test.block_on(next_within(&test.clock(), &rx, 1s));
    if (!item) break;
    if (std::holds_alternative<TuiExternalEvent::LeaseLost>(item->v)) ++lost;
    if (std::holds_alternative<TuiExternalEvent::BusyWatchdogTick>(item->v)) ++ticks;
  }
  EXPECT_EQ(ticks, kExternalChannelCapacity);
  EXPECT_EQ(lost, 1u);
  EXPECT_TRUE(handle.is_finished());
}

TEST(LeaseHeartbeat, AClosedChannelEndsTheTaskQuietly) {
  rt::TestRuntime test;
  auto script = std::make_shared<Script>(Script{{Answer::conflict}, {}});
  auto [tx, rx] = external_channel();
  rx.close();
  auto handle = spawn_tui_lease_heartbeat(test.runtime(), ScriptedTransport{script, &test.clock()}, lease(1, 300), tx);
  test.block_on(rt::sleep(test.clock(), 3s));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(script->asked_at.size(), 1u);
}

TEST(ExitTexts, LeaseLostAndInvoluntary) {
  struct Row {
    std::string text, expected;
  };
  const Row rows[] = {
      {lease_lost_exit_output(LeaseLostCause::ExpiredOrMissing, "0abc-id", std::nullopt),
       "\n\n\nDetached because this TUI's daemon attachment lease expired or disappeared.\nTo reattach your "
       "session:\nostrawind attach 0abc-id"},
      {lease_lost_exit_output(LeaseLostCause::ReplacedByOtherOwner, "0abc-id", std::filesystem::path("/tmp/crash.log")),
       "\n\n\nDetached because this TUI no longer owns the daemon attachment lease.\nTo reattach your "
       "session:\nostrawind attach 0abc-id\nCrash log: /tmp/crash.log"},
      {lease_lost_exit_output(LeaseLostCause::TransportExpired, "0abc-id", std::nullopt),
       "\n\n\nDetached because this TUI could not renew its daemon attachment lease.\nTo reattach or resume your "
       "session:\nostrawind continue 0abc-id"},
      {involuntary_detach_output(InvoluntaryDetachReason::TerminalEof, "0abc-id"),
       "\n\n\nDetached because the terminal input stream reached EOF.\nTo reattach your session:\nostrawind attach 0abc-id"},
      {involuntary_detach_output(InvoluntaryDetachReason::TerminalInputError, "0abc-id"),
       "\n\n\nDetached because the terminal input stream returned repeated errors.\nTo reattach your "
       "session:\nostrawind attach 0abc-id"},
      {involuntary_detach_output(InvoluntaryDetachReason::ExternalChannelClosed, "0abc-id"),
       "\n\n\nDetached because the session event channel closed unexpectedly.\nTo reattach or resume your "
       "session:\nostrawind continue 0abc-id"},
      {reattach_text("0abc-id"), "\n\n\nTo reattach your session:\nostrawind attach 0abc-id\n"},
      {reattach_or_resume_text("0abc-id"), "\n\n\nTo reattach or resume your session:\nostrawind continue 0abc-id\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.text, row.expected);
}

TEST(ExitTexts, WaitStatusLinesInOrder) {
  EXPECT_EQ(teardown_wait_status_lines(true, true),
            (std::vector<std::string_view>{"Waiting for feedback submission...", "Saving prompt history..."}));
  EXPECT_TRUE(teardown_wait_status_lines(false, false).empty());
  std::ostringstream out;
  const std::vector<std::string_view> lines = teardown_wait_status_lines(false, true);
  EXPECT_TRUE(write_status_lines(out, lines));
  EXPECT_EQ(out.str(), "Saving prompt history...\n");
}

}  // namespace
}  // namespace ow::cli::tui
