#include "core/state/state_delta.hpp"

#include <gtest/gtest.h>

#include <random>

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
  EXPECT_EQ(s.todos[0].status, TodoStatus::in_progress);
  EXPECT_EQ(s.todos[0].title, "a");
  EXPECT_EQ(s.todos[0].description, "new");
  EXPECT_EQ(s.todos[0].emitted_at, at(1));
  EXPECT_EQ(s.todos[1].status, TodoStatus::done);
  EXPECT_EQ(s.todos[1].dependencies, std::vector<std::uint64_t>{1});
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
  EXPECT_EQ(s.revealed_tools, std::vector<std::string>{"t4"});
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
  log.push_back(cleared("plan-1.md"));   // a clear that names a plan keeps the epoch
  EXPECT_EQ(replay_state(log, "/").plan.phase, PlanEpoch::Phase::sealed);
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
      const auto pick = rng() % (pool.size() + 3);
      if (pick == pool.size())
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

}  // namespace
}  // namespace ow::core
