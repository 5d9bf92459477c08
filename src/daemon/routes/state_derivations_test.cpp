// The pure derivations behind GET /state, one table per behaviour.
#include "daemon/routes/state_derivations.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/record/api.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::routes {
namespace {

using namespace std::chrono_literals;
using M = core::Message;

const core::CompactionId kBoundary = core::CompactionId::parse("0190b3a5-0000-7000-8000-00000000000b").value();
const core::CompactionId kOther = core::CompactionId::parse("0190b3a5-0000-7000-8000-00000000000c").value();

core::Message assistant(const std::vector<std::string>& blocks) {
  M::Assistant a;
  for (const auto& b : blocks) a.blocks.push_back(rl::from_json<core::ContentBlock>(b));
  return core::Message{std::move(a)};
}
std::string text(const std::string& t) { return R"({"type":"text","text":")" + t + R"("})"; }
const std::string kToolUse = R"({"type":"tool_use","id":"t1","name":"read","input":{}})";
core::Message fencepost(const std::string& summary) {
  M::CompactionFencepost f;
  f.summary = summary;
  return core::Message{std::move(f)};
}
core::Message boundary(const core::CompactionId& id) {
  M::NativeCompactionBoundaryV1 b;
  b.boundary.compaction_id = id;
  b.boundary.protocol = "responses_trigger_v1";
  b.boundary.usage.input_tokens = 77;
  return core::Message{std::move(b)};
}
core::Message observation(const core::CompactionId& id, std::uint32_t input, std::uint32_t baseline) {
  M::NativeMeasurementObservationV1 o;
  o.observation.boundary_id = id;
  o.observation.input_tokens = input;
  o.observation.suffix_baseline_tokens = baseline;
  return core::Message{std::move(o)};
}
core::Message portable() { return core::Message{M::PortableContextTransitionV1{}}; }
core::Message user() {
  return rl::from_json<core::Message>(
      R"({"type":"user","content":"q","prompt_id":"0190b3a5-0000-7000-8000-000000000001","emitted_at":"2026-01-01T00:00:00Z"})");
}

TEST(StateEnvAllowed, NineNamesAndTwoPrefixesByBytes) {
  for (const char* name : {"HOME", "USER", "LOGNAME", "PATH", "SHELL", "LANG", "TERM", "TZ", "TMPDIR", "LC_ALL",
                           "XDG_CONFIG_HOME", "LC_", "XDG_"})
    EXPECT_TRUE(state_env_allowed(name)) << name;
  for (const char* name : {"LC", "XDG", "PATHEXT", "HOME2", "USERNAME", "SSH_AUTH_SOCK", "OPENAI_API_KEY", "home", "Path",
                           "xdg_data_home", "lc_all", "", " PATH"})
    EXPECT_FALSE(state_env_allowed(name)) << name;
}

TEST(ExtractLatestTextAndSummary, TailWalk) {
  struct Row {
    std::string name;
    std::vector<core::Message> log;
    LatestTextAndSummary want;
  };
  const std::vector<Row> rows = {
      {"empty log", {}, {}},
      {"tool-only assistant does not hide an older text", {assistant({text("done")}), assistant({kToolUse})}, {"done", {}}},
      {"text blocks joined without separator", {assistant({text("a"), kToolUse, text("b")})}, {"ab", {}}},
      {"fencepost then assistant", {fencepost("s"), assistant({text("t")})}, {"t", "s"}},
      {"the newest fencepost wins", {fencepost("old"), fencepost("new")}, {{}, "new"}},
      {"native boundary newer than every fencepost", {fencepost("s"), boundary(kBoundary), assistant({text("t")})}, {"t", {}}},
      {"portable transition stops the walk", {assistant({text("old")}), portable(), user()}, {}},
      {"empty text counts as none", {assistant({text("x")}), assistant({text("")})}, {"x", {}}},
  };
  for (const Row& r : rows) EXPECT_EQ(extract_latest_text_and_summary(r.log), r.want) << r.name;
}

TEST(NativeContextState, OccupancyKinds) {
  EXPECT_EQ(native_context_state({}), std::nullopt);
  EXPECT_EQ(native_context_state(std::vector<core::Message>{user()}), std::nullopt);
  // A fencepost after the boundary ends its epoch: no native occupancy.
  EXPECT_EQ(native_context_state(std::vector<core::Message>{boundary(kBoundary), fencepost("s")}), std::nullopt);

  const auto unmeasured = native_context_state(std::vector<core::Message>{boundary(kBoundary), user()});
  ASSERT_TRUE(unmeasured);
  EXPECT_EQ(unmeasured->boundary_id, kBoundary);
  EXPECT_EQ(unmeasured->protocol, "responses_trigger_v1");
  EXPECT_EQ(unmeasured->compaction_usage.input_tokens, 77u);
  EXPECT_TRUE(std::holds_alternative<core::NativeOccupancyStateV1::Unmeasured>(unmeasured->occupancy.value));

  // The measurement of this boundary, not of another one.
  const auto measured = native_context_state(std::vector<core::Message>{
      boundary(kBoundary), observation(kOther, 1, 2), observation(kBoundary, 1200, 300), user()});
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->occupancy.value,
            (core::NativeOccupancyStateV1{core::NativeOccupancyStateV1::Measured{1200, 300}}.value));
}

TEST(ContextUsageSnapshot, Gauge) {
  usage::UsageSnapshot stable;
  stable.input_tokens = 1000;
  stable.cache_read_input_tokens = 500;
  state::RequestOverheadRecord estimate;
  estimate.history_tokens = 4000;
  estimate.fixed_overhead_tokens = 600;
  using F = model_options::AccountingFamily;
  struct Row {
    std::string name;
    std::optional<usage::UsageSnapshot> stable;
    std::optional<state::RequestOverheadRecord> estimate;
    bool known;
    std::uint32_t window;
    F family;
    std::string want;   // the gauge's JSON, or "none"
  };
  const std::vector<Row> rows = {
      {"window unknown", stable, estimate, false, 200000, F::InputExcludesCache, "none"},
      {"window of 0", stable, estimate, true, 0, F::InputExcludesCache, "none"},
      {"neither input", {}, {}, true, 200000, F::InputExcludesCache, "none"},
      {"estimate only", {}, estimate, true, 200000, F::InputExcludesCache,
       R"({"used_tokens":4600,"limit_tokens":200000,"source":"estimated","effective_limit_tokens":186000,)"
       R"("fixed_overhead_tokens":600,"usage_includes_fixed_overhead":false})"},
      {"provider usage, cache counted by the family", stable, estimate, true, 200000, F::InputExcludesCache,
       R"({"used_tokens":1500,"limit_tokens":200000,"source":"provider","effective_limit_tokens":186000,)"
       R"("fixed_overhead_tokens":600,"usage_includes_fixed_overhead":true})"},
      {"provider usage without an estimate", stable, {}, true, 200000, F::InputIncludesCache,
       R"({"used_tokens":1000,"limit_tokens":200000,"source":"provider","effective_limit_tokens":186000,)"
       R"("usage_includes_fixed_overhead":true})"},
      {"margin takes the whole window", stable, {}, true, 1000, F::InputIncludesCache,
       R"({"used_tokens":1000,"limit_tokens":1000,"source":"provider","usage_includes_fixed_overhead":true})"},
  };
  for (const Row& r : rows) {
    // 4000 tokens of output reserved; the safety margin is the larger of window / 20 and 1024.
    const auto gauge = context_usage_snapshot(r.stable, r.estimate, r.known, r.window, 8000, 4000, r.family);
    EXPECT_EQ(gauge ? rl::to_json(*gauge) : "none", r.want) << r.name;
  }
}

TEST(MainProviderWaitSnapshot, IdleAndPhases) {
  provider_health::ProviderStreamLiveness cell;
  const base::Timestamp last{1'700'000'100, 0};
  EXPECT_EQ(main_provider_wait_snapshot(cell, last), std::nullopt);
  const std::pair<provider_health::StreamPhase, std::string> phases[] = {
      {provider_health::StreamPhase::awaiting_first_response, "awaiting_first_response"},
      {provider_health::StreamPhase::streaming, "streaming"},
      {provider_health::StreamPhase::tool_phase, "tool_phase"},
      {provider_health::StreamPhase::retry_wait, "retry_wait"},
  };
  for (const auto& [phase, name] : phases) {
    cell.phase = phase;
    cell.attempt = 2;
    const auto wait = main_provider_wait_snapshot(cell, last);
    ASSERT_TRUE(wait) << name;
    EXPECT_EQ(wait->phase, name);
    EXPECT_EQ(wait->provider_attempt, 2u);
    EXPECT_EQ(wait->last_activity_at, last);
  }
}

TEST(ActiveCooldownAt, RemainingMillisecondsTruncate) {
  rt::ManualClock clock;
  const rt::Instant start = clock.now();
  const provider_health::ActiveCooldown cooldown{"anthropic", start + 1999900us};   // 1.9999 s
  EXPECT_EQ(active_cooldown_at(std::nullopt, clock.now()), std::nullopt);
  EXPECT_EQ(active_cooldown_at(cooldown, clock.now()), (core::ActiveCooldown{"anthropic", 1999}));
  clock.advance(1999900us - 1ns);
  EXPECT_EQ(active_cooldown_at(cooldown, clock.now()), (core::ActiveCooldown{"anthropic", 0}));
  clock.advance(1ns);
  EXPECT_EQ(active_cooldown_at(cooldown, clock.now()), std::nullopt) << "a deadline reached is passed";
  clock.advance(10s);
  EXPECT_EQ(active_cooldown_at(cooldown, clock.now()), std::nullopt);
}

}  // namespace
}  // namespace ow::daemon::routes
