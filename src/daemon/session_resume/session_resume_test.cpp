#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "base/log/log.hpp"
#include "base/record/api.hpp"

#include "daemon/history/append.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "daemon/session_resume/session_resume.hpp"

namespace ow::daemon::session_resume {
namespace {

using namespace testing;

std::string v1_line(std::uint64_t index, const core::Message& m) { return v1_line_text(index, m); }

TEST(SeedLines, LinesAreSplitDecodedAndCounted) {
  const std::string good_v1 = v1_line(0, user_message("a"));
  const std::string good_legacy = rl::to_json(user_message("b"));
  struct Case {
    std::string what;
    std::string text;
    bool is_v1;
    std::size_t messages;
    std::uint64_t skipped;
    bool has_error;
  };
  const std::vector<Case> cases = {
      {"empty text", "", true, 0, 0, false},
      {"one bad CRLF line then an empty CRLF line", "x\r\n\r\n", true, 0, 1, true},
      {"last line without a line feed", good_v1 + "\n" + good_v1, true, 2, 0, false},
      {"legacy lines", good_legacy + "\n" + good_legacy + "\r\n", false, 2, 0, false},
      {"a v1 line read as legacy", good_v1 + "\n", false, 0, 1, true},
      {"two bad lines around a good one", "{}\n" + good_v1 + "\nnope\n", true, 1, 2, true},
  };
  for (const auto& c : cases) {
    SeedLines lines = parse_seed_lines(c.text, c.is_v1);
    EXPECT_EQ(lines.messages.size(), c.messages) << c.what;
    EXPECT_EQ(lines.skipped, c.skipped) << c.what;
    EXPECT_EQ(lines.first_error.has_value(), c.has_error) << c.what;
    EXPECT_EQ(lines.is_v1, c.is_v1) << c.what;
  }
  // Only the first error is kept.
  SeedLines two = parse_seed_lines("{}\nnope\n", true);
  EXPECT_EQ(*two.first_error, *parse_seed_lines("{}", true).first_error);
  EXPECT_EQ(resume_seed_skip_diagnostic(two),
            "pre-layer4 resume-seed: skipped 2 unparseable v1 line(s); sample error: " + *two.first_error);
  EXPECT_EQ(resume_seed_skip_diagnostic(SeedLines{{}, std::nullopt, 3, false}),
            "pre-layer4 resume-seed: skipped 3 unparseable legacy line(s); sample error: unknown parse error");
}

TEST(SeedLines, TrimDropsThePartialFirstLine) {
  EXPECT_EQ(trim_partial_first_line_from_capped_log("no line feed"), "no line feed");
  EXPECT_EQ(trim_partial_first_line_from_capped_log("only\n"), "");
  EXPECT_EQ(trim_partial_first_line_from_capped_log("ab\ncd\n"), "cd\n");
}

TEST(Replay, OrphanedSpawnsGetOneCancelledCompletionEach) {
  const rl::Timestamp now{1800000000, 0};
  struct Case {
    std::string what;
    std::vector<core::Message> history;
    std::vector<std::string> handles;
  };
  const std::vector<Case> cases = {
      {"no spawns", {user_message("a")}, {}},
      {"closed spawn", {spawn_message("a"), complete_message("a")}, {}},
      {"closed and open", {spawn_message("a"), complete_message("a"), spawn_message("b")}, {"b"}},
      {"respawned after completion", {spawn_message("a"), complete_message("a"), spawn_message("c"), spawn_message("a")},
       {"c", "a"}},
  };
  for (const auto& c : cases) {
    auto out = synthesize_cancelled_completions_for_orphaned_spawns(c.history, now);
    std::vector<std::string> handles;
    for (const auto& m : out) {
      const auto& done = std::get<core::Message::SubagentComplete>(m.value);
      EXPECT_EQ(done.outcome.kind, core::SubagentResultKind::cancelled) << c.what;
      EXPECT_EQ(done.outcome.message, "daemon restarted before subagent completed") << c.what;
      EXPECT_EQ(done.result_summary, "subagent 'explore' cancelled during daemon restart") << c.what;
      EXPECT_EQ(done.emitted_at, now) << c.what;
      handles.push_back(done.handle);
    }
    EXPECT_EQ(handles, c.handles) << c.what;
  }
}

TEST(Replay, ShouldReplayAndQueueDecisions) {
  EXPECT_FALSE(should_replay_history({}));
  EXPECT_TRUE(should_replay_history({created_lifecycle_message(test_session_id(), {1700000000, 0})}));
  EXPECT_FALSE(should_restore_notification_queue({}));
  EXPECT_TRUE(should_restore_notification_queue({QueuedNotification{}}));
}

core::Message msg(std::string_view json) { return rl::from_json<core::Message>(json); }
core::Message update(std::string_view delta) {
  return msg(R"({"type":"state_update","emitted_at":"2024-01-01T00:00:00Z","delta":)" + std::string(delta) + "}");
}
core::Message mcp_switch(std::string_view server, bool enabled, std::uint64_t seq) {
  return core::Message{core::Message::McpServerSwitchV1{std::string(server), enabled, {1700000000, 0}, seq}};
}
core::Message cleared_message(std::string facet, std::optional<fs::path> plan) {
  return core::Message{core::Message::ContextCleared{std::move(facet), std::move(plan), {1700000000, 0}}};
}

TEST(Replay, SelectionAndStateReplays) {
  const std::vector<core::Message> empty;
  EXPECT_EQ(replay_state(empty, "/p"), core::DurableSessionState::with_cwd_floor("/p"));
  EXPECT_EQ(latest_history_facet(empty), std::nullopt);
  EXPECT_EQ(replay_permission_mode(empty), std::nullopt);
  EXPECT_TRUE(replay_mcp_server_switches(empty).empty());
  EXPECT_EQ(mcp_intent_seq_floor(empty), 1u);
  EXPECT_EQ(replay_plan_epoch(empty), core::PlanEpoch{});

  const std::vector<core::Message> switches = {mcp_switch("git", false, 5), mcp_switch("git", true, 3),
                                               mcp_switch("web", true, 2), mcp_switch("web", false, 2)};
  EXPECT_EQ(replay_mcp_server_switches(switches), (std::map<std::string, bool>{{"git", false}, {"web", true}}));
  EXPECT_EQ(mcp_intent_seq_floor(switches), 6u);
  EXPECT_EQ(mcp_intent_seq_floor({mcp_switch("x", true, std::numeric_limits<std::uint64_t>::max())}),
            std::numeric_limits<std::uint64_t>::max());

  const struct {
    std::string what;
    std::vector<core::Message> history;
    std::optional<std::string> facet;
    core::PlanEpoch plan;
  } rows[] = {
      {"a clear names the facet and seals its plan",
       {update(R"({"type":"active_plan_set","path":"/p/a.md"})"), cleared_message("plan", fs::path("/p/a.md"))},
       "plan", {core::PlanEpoch::Phase::sealed, "/p/a.md", {}}},
      {"a clear without facet or plan is passed over for the facet and ends the plan",
       {update(R"({"type":"active_plan_set","path":"/p/a.md"})"), cleared_message("", std::nullopt)},
       std::nullopt, {}},
      {"a later draft is active", {cleared_message("plan", std::nullopt), update(R"({"type":"active_plan_set","path":"/p/b.md"})")},
       "plan", {core::PlanEpoch::Phase::draft, "/p/b.md", {}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(latest_history_facet(row.history), row.facet) << row.what;
    EXPECT_EQ(replay_plan_epoch(row.history), row.plan) << row.what;
    EXPECT_EQ(replay_state(row.history, "/p").plan, row.plan) << row.what << ": the state agrees";
  }

  const std::vector<core::Message> seals = {
      update(R"({"type":"plan_epoch_sealed_v1","path":"/p/old.md"})"),
      update(R"({"type":"plan_epoch_sealed_v2","path":"/p/new.md","tracked_plans":[{"name":"extra.md","fingerprint":"ab"}]})")};
  const PlanEpochProvenance provenance = replay_plan_epoch_provenance(seals);
  EXPECT_EQ(provenance.sealed_plan_names, (std::set<std::string>{"extra.md", "new.md", "old.md"}));
  ASSERT_EQ(provenance.tracked_plans.size(), 1u);
  EXPECT_EQ(provenance.epoch.phase, core::PlanEpoch::Phase::sealed);
}

TEST(Replay, EditFormatSnapshotsAndWindows) {
  const auto v2 = [](std::string format) {
    core::Message::ModelSwitchV2 sw;
    sw.edit_format_snapshot = core::ModelSwitchEditFormatSnapshotV1{std::move(format), {"hashline"}};
    return core::Message{std::move(sw)};
  };
  const core::Message lock = update(R"({"type":"session_edit_format_locked","format":"search_replace","source":"initial"})");
  const core::Message fencepost{core::Message::CompactionFencepost{}};
  const core::Message reveal = update(R"({"type":"tool_reveal","names":["x"],"source":{"type":"tool_search"}})");
  const struct {
    std::string what;
    std::vector<core::Message> history;
    std::optional<std::string> lock;
    bool revealed;
  } rows[] = {
      {"the snapshot's format without a later lock", {lock, v2("patch")}, "patch", false},
      {"a later lock delta wins", {v2("patch"), lock}, "search_replace", false},
      {"a fencepost with no later lock source clears an older lock", {lock, reveal, fencepost}, std::nullopt, false},
      {"a reveal after the fencepost counts", {fencepost, reveal}, std::nullopt, true},
  };
  for (const auto& row : rows) {
    const core::DurableSessionState s = replay_state(row.history, "/p");
    EXPECT_EQ(s.edit_format, row.lock) << row.what;
    EXPECT_EQ(s.revealed_tools.contains("x"), row.revealed) << row.what;
  }
}

TEST(Replay, InferenceBehaviourAndActiveModel) {
  const core::RequestOptionKey verbose = *core::RequestOptionKey::make("verbose");
  const core::RequestOptionKey mode = *core::RequestOptionKey::make("mode");
  auto options_change = [](core::ModelOptionMutation action) {
    core::Message::ModelOptionsChangedV1 change;
    change.action = std::move(action);
    return core::Message{std::move(change)};
  };
  core::Message::ModelSwitchV2 v2;
  v2.selection.to_model = "big";
  v2.selection.reasoning_effort = core::ReasoningEffort::medium();
  v2.selection.assignments.insert(mode, core::RequestOptionValue::boolean(false));
  const core::Message legacy{core::Message::ModelSwitch{"tiny", std::nullopt, "old", core::ReasoningEffort::low(), {}}};
  const std::vector<core::Message> history = {
      legacy,
      options_change({core::ModelOptionMutation::Set{verbose, core::RequestOptionValue::boolean(true)}}),
      core::Message{v2},   // replaces the options whole
      options_change({core::ModelOptionMutation::Set{verbose, core::RequestOptionValue::boolean(true)}}),
      options_change({core::ModelOptionMutation::Inherit{mode}}),
  };
  core::ResolvedSelectionV1 defaults;
  defaults.model = "tiny";
  const ReplayedSelection replayed = replay_inference_behavior(history, std::nullopt, defaults);
  EXPECT_EQ(replayed.model, "big");
  EXPECT_EQ(replayed.reasoning_effort, core::ReasoningEffort::medium());
  core::RequestOptionAssignmentMap expected;
  expected.insert(verbose, core::RequestOptionValue::boolean(true));
  EXPECT_EQ(replayed.effective_options, expected);

  core::ResolvedSelectionV1 start;   // no model: the default's
  start.effective_options.map.insert(mode, core::RequestOptionValue::boolean(true));
  const ReplayedSelection from_start = replay_inference_behavior({legacy}, start, defaults);
  EXPECT_EQ(from_start.model, "old");
  EXPECT_EQ(from_start.effective_options.len(), 1u) << "a legacy switch keeps the options";
  EXPECT_EQ(replay_inference_behavior({}, start, defaults).model, "tiny");

  EXPECT_EQ(replay_active_model_switch_effort({}), std::nullopt);
  EXPECT_EQ(replay_active_model_switch_effort(history), core::ReasoningEffort::medium());

  const auto configured = [](std::string_view name) -> std::optional<core::ResolvedSelectionV1> {
    if (name != "big" && name != "tiny") return std::nullopt;
    core::ResolvedSelectionV1 s;
    s.model = std::string(name);
    s.reasoning_effort = core::ReasoningEffort::low();   // the configured entry's own
    return s;
  };
  EXPECT_EQ(replay_active_model(history, defaults, configured).model, "big");
  EXPECT_EQ(replay_active_model(history, defaults, configured).reasoning_effort, core::ReasoningEffort::low())
      << "the replayed effort is not applied here";
  base::log::Capture logs;
  EXPECT_EQ(replay_active_model({legacy}, defaults, configured), defaults);
  EXPECT_EQ(logs.lines_with_message("replayed model is not in current config; using default").size(), 1u);
}

TEST(Replay, FacetResolution) {
  const std::set<std::string> registered = {"execute", "plan", "review"};
  const auto known = [&](std::string_view f) { return registered.contains(std::string(f)); };
  const struct {
    std::optional<std::string> history, seed, configured;
    FacetResolution out;
  } rows[] = {
      {"plan", "review", "review", {"plan", {}, "replayed-history"}},
      {"gone", "review", std::nullopt, {"review", {"gone"}, "registered-seed"}},
      {std::nullopt, "gone", "review", {"review", {}, "config-default"}},
      {"gone", std::nullopt, "lost", {"execute", {"gone", "lost"}, "execute-fallback"}},
  };
  for (const auto& row : rows) {
    const FacetResolution got = resolve_registered_facet(known, row.history, row.seed, row.configured);
    EXPECT_EQ(got.facet, row.out.facet);
    EXPECT_EQ(got.dropped, row.out.dropped);
    EXPECT_EQ(got.source, row.out.source);
  }
  base::log::Capture logs;
  warn_dropped_facets("rewind facet", {"gone", "lost"});
  EXPECT_EQ(logs.lines_with_message("rewind facet candidate is not in the facet registry; dropping it").size(), 2u);
}

TEST(RecordIndex, NextIndexFollowsTheLastCompleteRecord) {
  TempDir tmp;
  const fs::path log = tmp.path() / "log.jsonl";
  struct Case {
    std::string what;
    std::string content;
    std::uint64_t next;
  };
  const std::string big(200000, 'x');   // a last line longer than one read chunk
  const std::vector<Case> cases = {
      {"missing", "", 0},
      {"one record", v1_line(0, user_message("a")) + "\n", 1},
      {"a gap", v1_line(0, user_message("a")) + "\n" + v1_line(5, user_message("b")) + "\n", 6},
      {"torn tail ignored", v1_line(3, user_message("a")) + "\n{\"index\":9", 4},
      {"long last line", v1_line(0, user_message("a")) + "\n" + v1_line(7, user_message(big)) + "\n", 8},
      {"not a record", "hello\n", 0},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    if (!c.content.empty()) spit(log, c.content);
    EXPECT_EQ(history::next_record_index(log), c.next) << c.what;
  }
}

}  // namespace
}  // namespace ow::daemon::session_resume
