#include "core/state/state_delta.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/state/durable_state.hpp"

namespace ow::core {
namespace {

std::string goal_json() {
  CurrentGoal g;
  g.id = GoalId("g");
  g.summary = "ship it";
  return rl::to_json(g);
}

std::string round_trip(std::string_view in) {
  auto d = rl::try_from_json<StateDelta>(in);
  if (!d) return "error: " + d.error().message;
  return rl::to_json(*d);
}

TEST(StateDelta, ReadAndWriteForms) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"type":"popd"})", R"({"type":"popd"})"},
      {R"({"type":"popd","extra":[1,{"a":2}]})", R"({"type":"popd"})"},
      {R"({"type":"todo_update","id":4})", R"({"type":"todo_update","id":4,"status":null,"title":null,"description":null})"},
      {R"({"type":"todo_update","id":4,"status":null,"title":"t"})",
       R"({"type":"todo_update","id":4,"status":null,"title":"t","description":null})"},
      {R"({"type":"goal_metadata_changed","transition":"cleared","goal":null})",
       R"({"type":"goal_metadata_changed","transition":"cleared"})"},
      {R"({"path":"/p","mode":"referenced","type":"flag_important"})",
       R"({"type":"flag_important","path":"/p","mode":"referenced"})"},
      {R"({"type":"pushd","path":"/x","unknown":true})", R"({"type":"pushd","path":"/x"})"},
      {R"({"type":"scratch_write","pad":"context","key":"k","value":null})",
       R"({"type":"scratch_write","pad":"context","key":"k","value":null})"},
      {R"({"type":"env_update","env_vars":{"B":"2","A":"1"}})", R"({"type":"env_update","env_vars":{"A":"1","B":"2"}})"},
      {R"({"type":"tool_reveal","names":["b","a"],"source":{"x":1,"type":"tool_search"}})",
       R"({"type":"tool_reveal","names":["b","a"],"source":{"type":"tool_search"}})"},
      {R"({"type":"subagent_exit_mode","kind":"exploded"})", R"({"type":"subagent_exit_mode","kind":"unknown"})"},
      {R"({"type":"conversation_update","text":"  two\nlines "})", R"({"type":"conversation_update","text":"two lines"})"},
      {R"({"type":"git_metadata_observed_v1","git_dir":"/r/.git","fingerprint":"f"})",
       R"({"type":"git_metadata_observed_v1","git_dir":"/r/.git","fingerprint":"f"})"},
      {R"({"type":"plan_epoch_sealed_v2","path":"p","tracked_plans":[{"name":"a","fingerprint":"b"}]})",
       R"({"type":"plan_epoch_sealed_v2","path":"p","tracked_plans":[{"name":"a","fingerprint":"b"}]})"},
      {R"({"type":"file_touched","path":"f","observation":{"exists":true,"len":3}})",
       R"({"type":"file_touched","path":"f","observation":{"exists":true,"len":3}})"},
      // errors
      {R"("popd")", "error: invalid type: string \"popd\", expected internally tagged enum StateDelta"},
      {R"(null)", "error: invalid type: null, expected internally tagged enum StateDelta"},
      {R"({"path":"/x"})", "error: missing field `type`"},
      {R"({"type":"Pushd","path":"/x"})",
       "error: unknown variant `Pushd`, expected one of `conversation_update`, `flag_important`, `unflag_important`, "
       "`todo_create`, `todo_update`, `todo_complete`, `todo_deleted`, `env_update`, `tool_reveal`, "
       "`session_edit_format_locked`, `session_edit_format_retained`, `subagent_exit_mode`, `file_touched`, "
       "`git_metadata_observed`, `git_metadata_observed_v1`, `scratch_write`, `scratch_clear`, "
       "`goal_metadata_changed`, `pushd`, `popd`, `active_plan_set`, `plan_epoch_sealed_v1`, `plan_epoch_sealed_v2`"},
      {R"({"type":"flag-important","path":"/x","mode":"included"})",
       "error: unknown variant `flag-important`, expected one of `conversation_update`, `flag_important`, "
       "`unflag_important`, `todo_create`, `todo_update`, `todo_complete`, `todo_deleted`, `env_update`, "
       "`tool_reveal`, `session_edit_format_locked`, `session_edit_format_retained`, `subagent_exit_mode`, "
       "`file_touched`, `git_metadata_observed`, `git_metadata_observed_v1`, `scratch_write`, `scratch_clear`, "
       "`goal_metadata_changed`, `pushd`, `popd`, `active_plan_set`, `plan_epoch_sealed_v1`, `plan_epoch_sealed_v2`"},
      {R"({"type":"flag_important","path":"/a","path":"/b","mode":"included"})", "error: duplicate field `path`"},
      {R"({"type":"popd","type":"popd"})", "error: duplicate field `type`"},
      {R"({"type":"flag_important","path":"/a"})", "error: missing field `mode`"},
      {R"({"type":"todo_complete","id":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"todo_complete","id":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"tool_reveal","names":"a","source":{"type":"tool_search"}})",
       "error: invalid type: string \"a\", expected a sequence"},
      {R"({"type":"tool_reveal","names":[],"source":{}})", "error: missing field `type`"},
      {R"({"type":"scratch_write","pad":"context","key":"k"})", "error: missing field `value`"},
      {R"({"type":"conversation_update","text":"  "})", "error: conversation update must not be empty"},
      {R"({"type":"git_metadata_observed_v1","git_dir":"rel","fingerprint":"f"})",
       "error: git directory path must be absolute"},
      {R"({"type":"todo_update","id":1,"status":"Done"})",
       "error: unknown variant `Done`, expected one of `pending`, `in_progress`, `done`, `blocked`"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(round_trip(in), out) << in;
}

TEST(StateDelta, GoalRoundTrip) {
  const std::string with_goal = R"({"type":"goal_metadata_changed","transition":"created","goal":)" + goal_json() + "}";
  EXPECT_EQ(round_trip(with_goal), with_goal);
  auto d = rl::from_json<StateDelta>(with_goal);
  EXPECT_EQ(std::get<StateDelta::GoalMetadataChanged>(d.v).goal->summary, "ship it");
}

TEST(StateDelta, Domains) {
  auto domains = [](std::string_view json) {
    std::vector<std::string> out;
    for (const auto& d : rl::from_json<StateDelta>(json).session_state_domains()) out.push_back(d.as_str());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(domains(R"({"type":"popd"})"), V{"cwd"});
  EXPECT_EQ(domains(R"({"type":"pushd","path":"/"})"), V{"cwd"});
  EXPECT_EQ(domains(R"({"type":"todo_create","id":1,"title":"","description":"","dependencies":[]})"), V{"todos"});
  EXPECT_EQ(domains(R"({"type":"todo_update","id":1})"), V{"todos"});
  EXPECT_EQ(domains(R"({"type":"todo_complete","id":1})"), V{"todos"});
  EXPECT_EQ(domains(R"({"type":"todo_deleted","id":1})"), V{"todos"});
  EXPECT_EQ(domains(R"({"type":"env_update","env_vars":{}})"), V{"env"});
  EXPECT_EQ(domains(R"({"type":"unflag_important","path":"a"})"), V{"flags"});
  EXPECT_EQ(domains(R"({"type":"conversation_update","text":"x"})"), V{"conversation_updates"});
  EXPECT_EQ(domains(R"({"type":"goal_metadata_changed","transition":"cleared"})"), V{"goals"});
  EXPECT_EQ(domains(R"({"type":"tool_reveal","names":[],"source":{"type":"tool_search"}})"), V{});
  EXPECT_EQ(domains(R"({"type":"git_metadata_observed","fingerprint":"f"})"), V{});
  EXPECT_EQ(domains(R"({"type":"git_metadata_observed_v1","git_dir":"/g","fingerprint":"f"})"), V{});
}

TEST(StateDelta, SchemaListsKindsAndReferences) {
  const rl::TypeOps* roots[] = {&rl::ops_of<StateDelta>()};
  auto doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  for (const char* name : {"StateDelta", "ConversationUpdateText", "FlagMode", "TodoStatus", "ToolRevealSource",
                           "LockSource", "SubagentResultKind", "FileObservation", "GitDirectoryV1", "ScratchPad",
                           "GoalTransition", "CurrentGoal", "TrackedPlanV1"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  const auto& kinds = schemas.at("StateDelta").at("oneOf").as_array();
  ASSERT_EQ(kinds.size(), 23u);
  EXPECT_EQ(rl::schema_text(kinds[4], false),
            R"({"type":"object","required":["id","type"],"properties":{"description":{"type":["string","null"]},)"
            R"("id":{"type":"integer","format":"int64","minimum":0},"status":{"oneOf":[{"type":"null"},)"
            R"({"$ref":"#/components/schemas/TodoStatus"}]},"title":{"type":["string","null"]},)"
            R"("type":{"type":"string","enum":["todo_update"]}}})");
}

// ---- sequences --------------------------------------------------------------------------------

rl::Timestamp at(int s) { return rl::Timestamp::from_unix_millis(1'700'000'000'000 + s * 1000); }

StateLogEntry delta(std::string_view json, int t = 0) {
  return {StateLogEntry::Delta{rl::from_json<StateDelta>(json), at(t)}};
}
StateLogEntry cleared(std::optional<std::string> plan = std::nullopt) {
  return {StateLogEntry::ContextCleared{std::move(plan)}};
}
StateLogEntry boundary() { return {StateLogEntry::CompactionBoundary{}}; }
StateLogEntry snapshot(std::optional<std::string> format, std::vector<std::string> retained) {
  return {StateLogEntry::EditFormatSnapshot{std::move(format), std::move(retained)}};
}

DurableSessionState fold(const std::vector<StateLogEntry>& log, std::size_t from, DurableSessionState s) {
  for (std::size_t i = from; i < log.size(); ++i) apply_entry(s, log[i]);
  return s;
}

// Replay from the empty state, replay of a prefix continued live, and the live fold over the
// whole log must all agree, for every split point.
void expect_consistent(const std::vector<StateLogEntry>& log) {
  const auto full = replay_state(log, "/floor");
  DurableSessionState empty;
  empty.cwd = CwdStack("/floor");
  EXPECT_EQ(fold(log, 0, empty), full);
  for (std::size_t k = 0; k <= log.size(); ++k) {
    std::vector<StateLogEntry> prefix(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(k));
    EXPECT_EQ(fold(log, k, replay_state(prefix, "/floor")), full) << "split at " << k;
  }
}

TEST(DurableState, TodoSequence) {
  std::vector<StateLogEntry> log = {
      delta(R"({"type":"todo_create","id":1,"title":"a","description":"d","dependencies":[]})", 1),
      delta(R"({"type":"todo_create","id":2,"title":"b","description":"","dependencies":[1]})", 2),
      delta(R"({"type":"todo_update","id":1,"status":"in_progress","title":null})", 3),
      delta(R"({"type":"todo_update","id":9,"status":"blocked"})", 4),
      delta(R"({"type":"todo_complete","id":2})", 5),
      delta(R"({"type":"todo_deleted","id":7})", 6),
      boundary(),
      cleared(),
      delta(R"({"type":"todo_update","id":1,"description":"new"})", 7),
  };
  auto s = replay_state(log, "/floor");
  ASSERT_EQ(s.todos.size(), 2u);
  EXPECT_EQ(s.todos.at(1).status, TodoStatus::in_progress);
  EXPECT_EQ(s.todos.at(1).title, "a");
  EXPECT_EQ(s.todos.at(1).description, "new");
  EXPECT_EQ(s.todos.at(1).emitted_at, at(1));
  EXPECT_EQ(s.todos.at(2).status, TodoStatus::done);
  EXPECT_EQ(s.todos.at(2).dependencies, std::vector<std::uint64_t>{1});
  expect_consistent(log);
}

TEST(DurableState, LifetimesAcrossCompactionAndClear) {
  std::vector<StateLogEntry> log = {
      delta(R"({"type":"flag_important","path":"/a","mode":"included"})"),
      delta(R"({"type":"flag_important","path":"/a","mode":"referenced"})"),
      delta(R"({"type":"pushd","path":"/w1"})"),
      delta(R"({"type":"conversation_update","text":"before clear"})", 1),
      delta(R"({"type":"scratch_write","pad":"session","key":"s","value":1})"),
      delta(R"({"type":"scratch_write","pad":"context","key":"c","value":1})"),
      delta(R"({"type":"tool_reveal","names":["t1"],"source":{"type":"tool_search"}})"),
      delta(R"({"type":"session_edit_format_locked","format":"v4a","source":"initial"})"),
      delta(R"({"type":"goal_metadata_changed","transition":"created","goal":)" + goal_json() + "}"),
      cleared(),
      delta(R"({"type":"pushd","path":"/w2"})"),
      delta(R"({"type":"pushd","path":"/w3"})"),
      delta(R"({"type":"popd"})"),
      delta(R"({"type":"conversation_update","text":"after clear"})", 2),
      delta(R"({"type":"tool_reveal","names":["t2","t3"],"source":{"type":"tool_search"}})"),
      delta(R"({"type":"scratch_write","pad":"context","key":"c2","value":2})"),
      delta(R"({"type":"file_touched","path":"f","observation":{"exists":true}})"),
      boundary(),
      delta(R"({"type":"tool_reveal","names":["t4"],"source":{"type":"tool_search"}})"),
      delta(R"({"type":"session_edit_format_locked","format":"hashline","source":"post_compaction"})"),
      delta(R"({"type":"env_update","env_vars":{"A":"1"}})"),
      delta(R"({"type":"git_metadata_observed","fingerprint":"old"})"),
  };
  auto s = replay_state(log, "/floor");
  EXPECT_EQ(s.flags, (std::vector<std::pair<std::string, FlagMode>>{{"/a", FlagMode::referenced}}));
  EXPECT_EQ(s.cwd.current(), "/w2");
  EXPECT_EQ(s.cwd.depth(), 1u);
  ASSERT_EQ(s.conversation_updates.size(), 1u);
  EXPECT_EQ(s.conversation_updates[0].text.as_str(), "after clear");
  EXPECT_EQ(s.conversation_updates[0].emitted_at, at(2));
  EXPECT_EQ(s.session_scratch.size(), 1u);
  EXPECT_TRUE(s.context_scratch.empty());
  EXPECT_EQ(s.revealed_tools, std::set<std::string>{"t4"});
  EXPECT_EQ(s.edit_format, "hashline");
  EXPECT_EQ(s.touched_files.size(), 1u);
  EXPECT_TRUE(s.goal.has_value());
  EXPECT_TRUE(s.git_observations.empty());
  expect_consistent(log);
}

TEST(DurableState, PlanEpochReplay) {
  std::vector<StateLogEntry> log = {
      delta(R"({"type":"active_plan_set","path":"plan-1.md"})"),
      delta(R"({"type":"plan_epoch_sealed_v1","path":"plan-1.md"})"),
      boundary(),
  };
  EXPECT_EQ(replay_state(log, "/").plan.phase, PlanEpoch::Phase::sealed);
  log.push_back(cleared("plan-2.md"));   // a clear that names a plan seals that plan
  EXPECT_EQ(replay_state(log, "/").plan, (PlanEpoch{PlanEpoch::Phase::sealed, "plan-2.md", {}}));
  expect_consistent(log);
  log.push_back(cleared());
  EXPECT_EQ(replay_state(log, "/").plan.phase, PlanEpoch::Phase::none);
  expect_consistent(log);
  log.push_back(delta(R"({"type":"active_plan_set","path":"plan-2.md"})"));
  log.push_back(delta(R"({"type":"plan_epoch_sealed_v2","path":"plan-2.md","tracked_plans":[{"name":"plan-2.md","fingerprint":"ab"}]})"));
  auto s = replay_state(log, "/");
  EXPECT_EQ(s.plan.phase, PlanEpoch::Phase::sealed);
  EXPECT_EQ(s.plan.tracked_plans.size(), 1u);
  expect_consistent(log);
}

TEST(DurableState, RandomSequencesAgree) {
  const std::vector<std::string> pool = {
      R"({"type":"todo_create","id":1,"title":"a","description":"","dependencies":[]})",
      R"({"type":"todo_create","id":2,"title":"b","description":"","dependencies":[1]})",
      R"({"type":"todo_update","id":1,"status":"blocked"})",
      R"({"type":"todo_complete","id":2})",
      R"({"type":"todo_deleted","id":1})",
      R"({"type":"flag_important","path":"/a","mode":"included"})",
      R"({"type":"unflag_important","path":"/a"})",
      R"({"type":"pushd","path":"/x"})",
      R"({"type":"popd"})",
      R"({"type":"conversation_update","text":"u"})",
      R"({"type":"scratch_write","pad":"session","key":"k","value":[1]})",
      R"({"type":"scratch_write","pad":"context","key":"k","value":{"a":1}})",
      R"({"type":"scratch_clear","pad":"context"})",
      R"({"type":"scratch_clear","pad":"session"})",
      R"({"type":"tool_reveal","names":["x"],"source":{"type":"tool_search"}})",
      R"({"type":"session_edit_format_locked","format":"v4a","source":"model_switch"})",
      R"({"type":"session_edit_format_retained","formats":["hashline"]})",
      R"({"type":"file_touched","path":"f","observation":{"exists":false}})",
      R"({"type":"git_metadata_observed_v1","git_dir":"/g","fingerprint":"f"})",
      R"({"type":"goal_metadata_changed","transition":"created","goal":)" + goal_json() + "}",
      R"({"type":"goal_metadata_changed","transition":"cleared"})",
      R"({"type":"active_plan_set","path":"p"})",
      R"({"type":"plan_epoch_sealed_v2","path":"p","tracked_plans":[]})",
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<StateLogEntry> log;
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const auto pick = rng() % (pool.size() + 4);
      if (pick == pool.size() + 3)
        log.push_back(snapshot(rng() % 2 ? std::optional<std::string>("patch") : std::nullopt, {"search_replace"}));
      else if (pick == pool.size())
        log.push_back(boundary());
      else if (pick == pool.size() + 1)
        log.push_back(cleared());
      else if (pick == pool.size() + 2)
        log.push_back(cleared("p"));
      else
        log.push_back(delta(pool[pick], i));
    }
    expect_consistent(log);
  }
}

DurableSessionState apply_all(DurableSessionState s, const std::vector<std::string>& deltas, int t = 0) {
  for (const auto& d : deltas) apply_delta_to_state(s, rl::from_json<StateDelta>(d), at(t));
  return s;
}

GitDirectoryV1 git_dir(std::string p) { return *GitDirectoryV1::make(std::move(p)); }

TEST(DurableState, ModelOperations) {
  DurableSessionState s = DurableSessionState::with_cwd_floor("/root");
  s.observe_git_metadata(git_dir("/a/.git"), "1");
  s.observe_git_metadata(git_dir("/b/.git"), "1");
  s.observe_git_metadata(git_dir("/a/.git"), "2");
  ASSERT_EQ(s.git_observations.size(), 2u);
  EXPECT_EQ(s.git_observations[0], (std::pair{git_dir("/a/.git"), std::string("2")})) << "keeps its position";
  for (int i = 0; i < 64; ++i) s.observe_git_metadata(git_dir("/r" + std::to_string(i)), "f");
  EXPECT_EQ(s.git_observations.size(), kGitObservationsMax);
  EXPECT_EQ(s.git_observations.front().first, git_dir("/r0")) << "the two oldest went";

  CurrentGoal goal = rl::from_json<CurrentGoal>(goal_json());
  const struct {
    std::optional<GoalLifecycle> lifecycle;
    bool active;
  } goals[] = {{std::nullopt, false},
               {GoalLifecycle(GoalLifecycleKnown::active), true},
               {GoalLifecycle(GoalLifecycleKnown::paused), false},
               {GoalLifecycle(GoalLifecycleKnown::complete), false},
               {rl::from_json<GoalLifecycle>(R"("dormant")"), false}};
  for (const auto& row : goals) {
    DurableSessionState g;
    if (row.lifecycle) {
      g.goal = goal;
      g.goal->lifecycle = *row.lifecycle;
    }
    EXPECT_EQ(g.is_goal_active(), row.active);
  }

  s = apply_all(std::move(s), {R"({"type":"pushd","path":"/w"})", R"({"type":"flag_important","path":"/f","mode":"included"})",
                               R"({"type":"todo_create","id":3,"title":"t","description":"","dependencies":[]})",
                               R"({"type":"scratch_write","pad":"session","key":"s","value":1})",
                               R"({"type":"scratch_write","pad":"context","key":"c","value":1})",
                               R"({"type":"tool_reveal","names":["x"],"source":{"type":"tool_search"}})",
                               R"({"type":"conversation_update","text":"u"})",
                               R"({"type":"goal_metadata_changed","transition":"created","goal":)" + goal_json() + "}"});
  DurableSessionState kept = s;
  s.reset_context_scoped_fields();
  EXPECT_EQ(s.cwd.current(), "/root");
  EXPECT_EQ(s.flags, kept.flags);
  EXPECT_EQ(s.todos, kept.todos);
  EXPECT_EQ(s.goal, kept.goal);
  EXPECT_EQ(s.session_scratch, kept.session_scratch);
  EXPECT_TRUE(s.git_observations.empty() && s.context_scratch.empty() && s.revealed_tools.empty() &&
              s.conversation_updates.empty());
  EXPECT_EQ(s.todo_snapshots().at(0), (TodoSnapshot{3, "t", "", TodoStatus::pending, {}, at(0)}));

  const struct {
    std::filesystem::path floor;
    std::string fallback;
    std::filesystem::path out;
  } floors[] = {{"", "/p", "/p"}, {"", "", ""}, {"/f", "/p", "/f"}};
  for (const auto& row : floors) {
    std::filesystem::path floor = row.floor;
    normalize_cwd_floor(floor, row.fallback);
    EXPECT_EQ(floor, row.out);
  }
}

TEST(DurableState, DeltaApplicationEdges) {
  const std::string skill_key = R"("builtin.skills.lint_dot_fix")";
  const std::string cached = R"({"type":"scratch_write","pad":"session","key":)" + skill_key +
                             R"(,"value":{"name":"lint.fix","body":"long text"}})";
  const std::string evict = R"({"type":"scratch_write","pad":"session","key":)" + skill_key +
                            R"(,"value":{"evicted":true}})";
  const std::string latch = R"("builtin.model_groups.degraded")";
  const std::string degrade = R"({"type":"scratch_write","pad":"session","key":)" + latch + R"(,"value":{"g":1}})";
  const std::string clear_latch = R"(,"value":{"__ostrawind_clear_latch":true,"g":1}})";
  const std::string goal_created = R"({"type":"goal_metadata_changed","transition":"created","goal":)" + goal_json() + "}";
  const struct {
    std::string name;
    std::vector<std::string> before, deltas;
    std::function<void(const DurableSessionState&)> check;
  } rows[] = {
      {"a second flag changes the mode in place",
       {R"({"type":"flag_important","path":"/a","mode":"included"})", R"({"type":"flag_important","path":"/b","mode":"included"})"},
       {R"({"type":"flag_important","path":"/a","mode":"referenced"})", R"({"type":"unflag_important","path":"/zz"})"},
       [](const DurableSessionState& s) {
         EXPECT_EQ(s.flags, (std::vector<std::pair<std::string, FlagMode>>{{"/a", FlagMode::referenced},
                                                                            {"/b", FlagMode::included}}));
       }},
      {"a status update keeps title and description; an unknown id creates nothing",
       {R"({"type":"todo_create","id":1,"title":"t","description":"d","dependencies":[]})"},
       {R"({"type":"todo_update","id":1,"status":"done"})", R"({"type":"todo_update","id":5,"status":"done"})"},
       [](const DurableSessionState& s) {
         ASSERT_EQ(s.todos.size(), 1u);
         EXPECT_EQ(s.todos.at(1).title, "t");
         EXPECT_EQ(s.todos.at(1).description, "d");
         EXPECT_EQ(s.todos.at(1).status, TodoStatus::done);
       }},
      {"a repeated create resets status and time",
       {R"({"type":"todo_create","id":1,"title":"t","description":"","dependencies":[]})",
        R"({"type":"todo_complete","id":1})"},
       {R"({"type":"todo_create","id":1,"title":"t2","description":"","dependencies":[]})"},
       [](const DurableSessionState& s) {
         EXPECT_EQ(s.todos.at(1).status, TodoStatus::pending);
         EXPECT_EQ(s.todos.at(1).emitted_at, at(9));
       }},
      {"an evicted skill keeps only its name", {cached}, {evict},
       [&](const DurableSessionState& s) {
         EXPECT_EQ(s.session_scratch.at("builtin.skills.lint_dot_fix"), boost::json::parse(R"({"name":"lint.fix"})"));
       }},
      {"an evicted skill without a cached value stays evicted", {}, {evict},
       [&](const DurableSessionState& s) {
         EXPECT_EQ(s.session_scratch.at("builtin.skills.lint_dot_fix"), boost::json::parse(R"({"evicted":true})"));
       }},
      {"the degradation latch clears its key", {degrade},
       {R"({"type":"scratch_write","pad":"session","key":)" + latch + clear_latch},
       [](const DurableSessionState& s) { EXPECT_TRUE(s.session_scratch.empty()); }},
      {"the context pad stores both as given", {},
       {R"({"type":"scratch_write","pad":"context","key":)" + latch + clear_latch,
        R"({"type":"scratch_write","pad":"context","key":)" + skill_key + R"(,"value":{"evicted":true}})"},
       [](const DurableSessionState& s) {
         EXPECT_EQ(s.context_scratch.size(), 2u);
         EXPECT_EQ(s.context_scratch.at("builtin.skills.lint_dot_fix"), boost::json::parse(R"({"evicted":true})"));
       }},
      {"a completed goal is gone although the delta carries one", {goal_created},
       {R"({"type":"goal_metadata_changed","transition":"completed","goal":)" + goal_json() + "}"},
       [](const DurableSessionState& s) { EXPECT_FALSE(s.goal); }},
      {"popd on an empty stack stays at the floor", {}, {R"({"type":"popd"})"},
       [](const DurableSessionState& s) { EXPECT_EQ(s.cwd.current(), "/root"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.check(apply_all(apply_all(DurableSessionState::with_cwd_floor("/root"), row.before, 1), row.deltas, 9));
  }

  const DurableSessionState base = apply_all(DurableSessionState::with_cwd_floor("/root"), {goal_created, degrade});
  for (const char* inert : {R"({"type":"env_update","env_vars":{"A":"1"}})", R"({"type":"subagent_exit_mode","kind":"success"})",
                            R"({"type":"git_metadata_observed","fingerprint":"x"})"}) {
    EXPECT_EQ(apply_all(base, {inert}), base) << inert;
  }
  // The plan deltas leave everything but the plan epoch, which is replayed on its own.
  for (const char* plan : {R"({"type":"active_plan_set","path":"p"})", R"({"type":"plan_epoch_sealed_v1","path":"p"})",
                           R"({"type":"plan_epoch_sealed_v2","path":"p","tracked_plans":[]})"}) {
    DurableSessionState after = apply_all(base, {plan});
    after.plan = base.plan;
    EXPECT_EQ(after, base) << plan;
  }
}

TEST(DurableState, ReplayWindowsAndEditFormatReconciliation) {
  const auto lock = [](std::string f) {
    return delta(R"({"type":"session_edit_format_locked","format":")" + f + R"(","source":"initial"})");
  };
  const auto retain = [](std::string f) { return delta(R"({"type":"session_edit_format_retained","formats":[")" + f + R"("]})"); };
  const struct {
    std::string name;
    std::vector<StateLogEntry> log;
    std::optional<std::string> lock;
    std::set<std::string> retained;
    std::size_t depth = 0;
    std::set<std::string> revealed;
    std::size_t session_keys = 0;
  } rows[] = {
      {"a pushd before the last clear is dropped, one after it kept",
       {delta(R"({"type":"pushd","path":"/a"})"), cleared(), delta(R"({"type":"pushd","path":"/b"})")}, {}, {}, 1},
      {"a reveal before a fencepost is dropped, a session pad write kept",
       {delta(R"({"type":"tool_reveal","names":["old"],"source":{"type":"tool_search"}})"),
        delta(R"({"type":"scratch_write","pad":"session","key":"k","value":1})"), boundary(),
        delta(R"({"type":"tool_reveal","names":["new"],"source":{"type":"tool_search"}})")},
       {}, {}, 0, {"new"}, 1},
      {"a lock delta after the snapshot wins", {snapshot("patch", {"hashline"}), lock("hashline")}, "hashline", {"hashline"}},
      {"without one the snapshot's format is locked", {lock("hashline"), snapshot("patch", {})}, "patch", {}},
      {"a retained delta after the snapshot wins", {snapshot("patch", {"hashline"}), retain("search_replace")}, "patch",
       {"search_replace"}},
      {"a boundary without a later lock source leaves no lock", {lock("hashline"), retain("patch"), boundary()}, {}, {}},
      {"a snapshot before the window start does not count", {snapshot("patch", {"hashline"}), boundary()}, {}, {}},
      {"the window's snapshot counts", {lock("hashline"), boundary(), snapshot("patch", {"hashline"})}, "patch",
       {"hashline"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DurableSessionState s = replay_state(row.log, "/floor");
    EXPECT_EQ(s.edit_format, row.lock);
    EXPECT_EQ(s.retained_edit_formats, row.retained);
    EXPECT_EQ(s.cwd.depth(), row.depth);
    EXPECT_EQ(s.revealed_tools, row.revealed);
    EXPECT_EQ(s.session_scratch.size(), row.session_keys);
    expect_consistent(row.log);
  }
  EXPECT_EQ(replay_state({}, "/floor"), DurableSessionState::with_cwd_floor("/floor"));
}

// Live application and replay of the same boundary-free log agree, whatever the deltas.
TEST(DurableState, LiveApplicationEqualsReplayForRandomLogs) {
  std::mt19937 rng(74);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto id = [&] { return std::to_string(pick(4)); };
  const std::vector<std::function<std::string()>> kinds = {
      [&] { return R"({"type":"conversation_update","text":"u)" + id() + R"("})"; },
      [&] { return R"({"type":"flag_important","path":"/f)" + id() + R"(","mode":")" + (pick(2) ? "included" : "referenced") + R"("})"; },
      [&] { return R"({"type":"unflag_important","path":"/f)" + id() + R"("})"; },
      [&] { return R"({"type":"todo_create","id":)" + id() + R"(,"title":"t","description":"","dependencies":[1]})"; },
      [&] { return R"({"type":"todo_update","id":)" + id() + R"(,"status":"blocked","title":"n"})"; },
      [&] { return R"({"type":"todo_complete","id":)" + id() + "}"; },
      [&] { return R"({"type":"todo_deleted","id":)" + id() + "}"; },
      [&] { return std::string(R"({"type":"env_update","env_vars":{"A":"1"}})"); },
      [&] { return R"({"type":"tool_reveal","names":["t)" + id() + R"("],"source":{"type":"tool_search"}})"; },
      [&] { return R"({"type":"session_edit_format_locked","format":"f)" + id() + R"(","source":"initial"})"; },
      [&] { return R"({"type":"session_edit_format_retained","formats":["f)" + id() + R"(","f1"]})"; },
      [&] { return std::string(R"({"type":"subagent_exit_mode","kind":"success"})"); },
      [&] { return R"({"type":"file_touched","path":"f)" + id() + R"(","observation":{"exists":true,"len":3}})"; },
      [&] { return std::string(R"({"type":"git_metadata_observed","fingerprint":"x"})"); },
      [&] { return R"({"type":"git_metadata_observed_v1","git_dir":"/repo)" + std::to_string(pick(80)) + R"(","fingerprint":"p)" + id() + R"("})"; },
      [&] { return R"({"type":"scratch_write","pad":")" + std::string(pick(2) ? "session" : "context") + R"(","key":"builtin.skills.s)" + id() + R"(","value":)" + (pick(2) ? R"({"evicted":true})" : R"({"name":"s","body":"b"})") + "}"; },
      [&] { return R"({"type":"scratch_write","pad":")" + std::string(pick(2) ? "session" : "context") + R"(","key":"builtin.model_groups.degraded","value":)" + (pick(2) ? R"({"__ostrawind_clear_latch":true})" : R"({"g":[1]})") + "}"; },
      [&] { return R"({"type":"scratch_clear","pad":")" + std::string(pick(4) ? "context" : "session") + R"("})"; },
      [&] { return R"({"type":"goal_metadata_changed","transition":")" + std::string(pick(2) ? "completed" : "created") + R"(","goal":)" + goal_json() + "}"; },
      [&] { return R"({"type":"pushd","path":"/d)" + id() + R"("})"; },
      [&] { return std::string(R"({"type":"popd"})"); },
      [&] { return std::string(R"({"type":"active_plan_set","path":"p.md"})"); },
      [&] { return std::string(R"({"type":"plan_epoch_sealed_v1","path":"p.md"})"); },
      [&] { return std::string(R"({"type":"plan_epoch_sealed_v2","path":"q.md","tracked_plans":[]})"); },
  };
  for (int round = 0; round < 30; ++round) {
    std::vector<StateLogEntry> log;
    DurableSessionState live = DurableSessionState::with_cwd_floor("/floor");
    const std::size_t n = 50 + pick(250);
    for (std::size_t i = 0; i < n; ++i) {
      const StateLogEntry entry = delta(kinds[pick(kinds.size())](), static_cast<int>(i));
      const auto& d = std::get<StateLogEntry::Delta>(entry.v);
      apply_delta_to_state(live, d.delta, d.emitted_at);
      log.push_back(entry);
    }
    ASSERT_EQ(live, replay_state(log, "/floor")) << "round " << round;
    EXPECT_LE(live.git_observations.size(), kGitObservationsMax);
  }
}

}  // namespace
}  // namespace ow::core
