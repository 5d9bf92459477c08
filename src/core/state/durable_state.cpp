#include "core/state/durable_state.hpp"

#include <algorithm>

namespace ow::core {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

constexpr std::string_view kSkillKeyPrefix = "builtin.skills.";
constexpr std::string_view kDegradedGroupsKey = "builtin.model_groups.degraded";
constexpr std::string_view kClearLatchMember = "__ostrawind_clear_latch";

bool is_evicted_marker(const rl::Json& value) {
  const auto* o = value.if_object();
  if (o == nullptr || o->size() != 1) return false;
  const auto* evicted = o->if_contains("evicted");
  return evicted != nullptr && evicted->is_bool() && evicted->as_bool();
}

bool clears_latch(const rl::Json& value) {
  const auto* o = value.if_object();
  if (o == nullptr) return false;
  const auto* latch = o->if_contains(kClearLatchMember);
  return latch != nullptr && latch->is_bool() && latch->as_bool();
}

// An evicted skill keeps its name tracked without its cached body; a cleared degradation latch
// leaves no key behind.
void write_session_scratch(DurableSessionState& s, const std::string& key, const rl::Json& value) {
  rl::Json stored = value;
  if (key.starts_with(kSkillKeyPrefix) && is_evicted_marker(value)) {
    if (auto it = s.session_scratch.find(key); it != s.session_scratch.end()) {
      const auto* o = it->second.if_object();
      const auto* name = o != nullptr ? o->if_contains("name") : nullptr;
      if (name != nullptr && name->is_string()) stored = boost::json::object{{"name", name->as_string()}};
    }
  }
  if (key == kDegradedGroupsKey && clears_latch(stored)) {
    s.session_scratch.erase(key);
    return;
  }
  s.session_scratch[key] = std::move(stored);
}

// What a delta does, without regard to lifetimes; replay decides which deltas count.
void apply_effect(DurableSessionState& s, const StateDelta& delta, rl::Timestamp emitted_at) {
  using D = StateDelta;
  std::visit(
      Overload{
          [&](const D::ConversationUpdate& d) { s.conversation_updates.push_back({d.text, emitted_at}); },
          [&](const D::FlagImportant& d) {
            auto it = std::find_if(s.flags.begin(), s.flags.end(), [&](const auto& f) { return f.first == d.path; });
            if (it != s.flags.end())
              it->second = d.mode;
            else
              s.flags.emplace_back(d.path, d.mode);
          },
          [&](const D::UnflagImportant& d) {
            std::erase_if(s.flags, [&](const auto& f) { return f.first == d.path; });
          },
          [&](const D::TodoCreate& d) {
            s.todos[d.id] = Todo{d.id, d.title, d.description, d.dependencies, emitted_at, TodoStatus::pending};
          },
          [&](const D::TodoUpdate& d) {
            auto it = s.todos.find(d.id);
            if (it == s.todos.end()) return;
            if (d.status) it->second.status = *d.status;
            if (d.title) it->second.title = *d.title;
            if (d.description) it->second.description = *d.description;
          },
          [&](const D::TodoComplete& d) {
            if (auto it = s.todos.find(d.id); it != s.todos.end()) it->second.status = TodoStatus::done;
          },
          [&](const D::TodoDeleted& d) { s.todos.erase(d.id); },
          [&](const D::EnvUpdate&) {},
          [&](const D::ToolReveal& d) { s.revealed_tools.insert(d.names.begin(), d.names.end()); },
          [&](const D::SessionEditFormatLocked& d) {
            s.edit_format = d.format;
            s.edit_format_source = d.source;
          },
          [&](const D::SessionEditFormatRetained& d) {
            s.retained_edit_formats = std::set<std::string>(d.formats.begin(), d.formats.end());
          },
          [&](const D::SubagentExitMode&) {},
          [&](const D::FileTouched& d) { s.touched_files[d.path] = d.observation; },
          [&](const D::GitMetadataObserved&) {},
          [&](const D::GitMetadataObservedV1& d) { s.observe_git_metadata(d.git_dir, d.fingerprint); },
          [&](const D::ScratchWrite& d) {
            if (d.pad == ScratchPad::context)
              s.context_scratch[d.key] = d.value;
            else
              write_session_scratch(s, d.key, d.value);
          },
          [&](const D::ScratchClear& d) {
            (d.pad == ScratchPad::session ? s.session_scratch : s.context_scratch).clear();
          },
          [&](const D::GoalMetadataChanged& d) {
            if (d.transition == GoalTransition(GoalTransitionKnown::completed))
              s.goal.reset();
            else
              s.goal = d.goal;
          },
          [&](const D::Pushd& d) { s.cwd.push(d.path); },
          [&](const D::Popd&) { s.cwd.pop(); },
          [&](const D::ActivePlanSet& d) { s.plan = PlanEpoch{PlanEpoch::Phase::draft, d.path, {}}; },
          [&](const D::PlanEpochSealedV1& d) { s.plan = PlanEpoch{PlanEpoch::Phase::sealed, d.path, {}}; },
          [&](const D::PlanEpochSealedV2& d) {
            s.plan = PlanEpoch{PlanEpoch::Phase::sealed, d.path, d.tracked_plans};
          },
      },
      delta.v);
}

enum class Lifetime { session, until_clear, until_window, plan, none };

Lifetime lifetime_of(const StateDelta& delta) {
  using D = StateDelta;
  return std::visit(
      Overload{
          [](const D::ConversationUpdate&) { return Lifetime::until_clear; },
          [](const D::FileTouched&) { return Lifetime::until_clear; },
          [](const D::GitMetadataObservedV1&) { return Lifetime::until_clear; },
          [](const D::Pushd&) { return Lifetime::until_clear; },
          [](const D::Popd&) { return Lifetime::until_clear; },
          [](const D::ToolReveal&) { return Lifetime::until_window; },
          [](const D::SessionEditFormatRetained&) { return Lifetime::until_window; },
          [](const D::ScratchWrite& d) {
            return d.pad == ScratchPad::session ? Lifetime::session : Lifetime::until_window;
          },
          [](const D::ScratchClear& d) {
            return d.pad == ScratchPad::session ? Lifetime::session : Lifetime::until_window;
          },
          [](const D::ActivePlanSet&) { return Lifetime::plan; },
          [](const D::PlanEpochSealedV1&) { return Lifetime::plan; },
          [](const D::PlanEpochSealedV2&) { return Lifetime::plan; },
          [](const D::EnvUpdate&) { return Lifetime::none; },
          [](const D::SubagentExitMode&) { return Lifetime::none; },
          [](const D::GitMetadataObserved&) { return Lifetime::none; },
          // Locks are applied whatever their age; reconciliation clears one the window does not renew.
          [](const auto&) { return Lifetime::session; },
      },
      delta.v);
}

void apply_snapshot(DurableSessionState& s, const StateLogEntry::EditFormatSnapshot& snap, bool lock, bool retained) {
  if (lock) {
    s.edit_format = snap.edit_format;
    s.edit_format_source = snap.edit_format ? std::optional(LockSource::model_switch) : std::nullopt;
  }
  if (retained) s.retained_edit_formats = std::set<std::string>(snap.retained_edit_formats.begin(),
                                                                snap.retained_edit_formats.end());
}

}  // namespace

DurableSessionState DurableSessionState::with_cwd_floor(std::filesystem::path floor) {
  DurableSessionState s;
  s.cwd = CwdStack(std::move(floor));
  return s;
}

bool DurableSessionState::is_goal_active() const {
  return goal && goal->lifecycle == GoalLifecycle(GoalLifecycleKnown::active);
}

void DurableSessionState::observe_git_metadata(const GitDirectoryV1& git_dir, std::string fingerprint) {
  for (auto& [dir, print] : git_observations) {
    if (dir == git_dir) {
      print = std::move(fingerprint);
      return;
    }
  }
  if (git_observations.size() >= kGitObservationsMax) git_observations.erase(git_observations.begin());
  git_observations.emplace_back(git_dir, std::move(fingerprint));
}

void DurableSessionState::reset_context_scoped_fields() {
  revealed_tools.clear();
  touched_files.clear();
  git_observations.clear();
  edit_format.reset();
  edit_format_source.reset();
  retained_edit_formats.clear();
  context_scratch.clear();
  conversation_updates.clear();
  cwd = CwdStack(cwd.floor());
}

TodoSnapshot Todo::to_snapshot() const { return {id, title, description, status, dependencies, emitted_at}; }

std::vector<TodoSnapshot> DurableSessionState::todo_snapshots() const {
  std::vector<TodoSnapshot> out;
  out.reserve(todos.size());
  for (const auto& [id, todo] : todos) out.push_back(todo.to_snapshot());
  return out;
}

void normalize_cwd_floor(std::filesystem::path& floor, std::string_view fallback) {
  if (!fallback.empty() && floor.empty()) floor = std::filesystem::path(fallback);
}

void apply_delta(DurableSessionState& state, const StateDelta& delta, rl::Timestamp emitted_at) {
  apply_effect(state, delta, emitted_at);
}

void apply_context_cleared(DurableSessionState& state, const std::optional<std::string>& plan_path) {
  state.reset_context_scoped_fields();
  state.plan = plan_path ? PlanEpoch{PlanEpoch::Phase::sealed, *plan_path, {}} : PlanEpoch{};
}

void apply_compaction_boundary(DurableSessionState& state) {
  state.revealed_tools.clear();
  state.edit_format.reset();
  state.edit_format_source.reset();
  state.retained_edit_formats.clear();
  state.context_scratch.clear();
}

void apply_entry(DurableSessionState& state, const StateLogEntry& entry) {
  std::visit(Overload{
                 [&](const StateLogEntry::Delta& d) { apply_delta(state, d.delta, d.emitted_at); },
                 [&](const StateLogEntry::ContextCleared& c) { apply_context_cleared(state, c.plan_path); },
                 [&](const StateLogEntry::CompactionBoundary&) { apply_compaction_boundary(state); },
                 [&](const StateLogEntry::EditFormatSnapshot& snap) { apply_snapshot(state, snap, true, true); },
             },
             entry.v);
}

DurableSessionState replay_state(const std::vector<StateLogEntry>& log, const std::filesystem::path& cwd_floor) {
  // Positions of the markers that bound each lifetime (one past the marker; 0 when none).
  std::size_t after_clear = 0, after_window = 0;
  bool window_started = false;
  std::optional<std::size_t> plan_at;   // latest plan delta or context clear
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& e = log[i].v;
    if (std::holds_alternative<StateLogEntry::ContextCleared>(e)) {
      after_clear = after_window = i + 1;
      window_started = true;
      plan_at = i;
    } else if (std::holds_alternative<StateLogEntry::CompactionBoundary>(e)) {
      after_window = i + 1;
      window_started = true;
    } else if (const auto* d = std::get_if<StateLogEntry::Delta>(&e); d && lifetime_of(d->delta) == Lifetime::plan) {
      plan_at = i;
    }
  }

  DurableSessionState s = DurableSessionState::with_cwd_floor(cwd_floor);
  std::optional<std::size_t> snapshot_at;   // newest model-switch snapshot of the window
  bool lock_after_snapshot = false, retained_after_snapshot = false;
  bool lock_in_window = false, retained_in_window = false;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (std::holds_alternative<StateLogEntry::EditFormatSnapshot>(log[i].v)) {
      if (i >= after_window) {
        snapshot_at = i;
        lock_after_snapshot = retained_after_snapshot = false;
        lock_in_window = retained_in_window = true;
      }
      continue;
    }
    if (const auto* c = std::get_if<StateLogEntry::ContextCleared>(&log[i].v)) {
      if (plan_at == i) s.plan = c->plan_path ? PlanEpoch{PlanEpoch::Phase::sealed, *c->plan_path, {}} : PlanEpoch{};
      continue;
    }
    const auto* d = std::get_if<StateLogEntry::Delta>(&log[i].v);
    if (!d) continue;
    const bool locks = std::holds_alternative<StateDelta::SessionEditFormatLocked>(d->delta.v);
    const bool retains = std::holds_alternative<StateDelta::SessionEditFormatRetained>(d->delta.v);
    if (i >= after_window) {
      lock_after_snapshot |= locks;
      retained_after_snapshot |= retains;
      lock_in_window |= locks;
      retained_in_window |= retains;
    }
    bool counts = false;
    switch (lifetime_of(d->delta)) {
      case Lifetime::session: counts = true; break;
      case Lifetime::until_clear: counts = i >= after_clear; break;
      case Lifetime::until_window: counts = i >= after_window; break;
      case Lifetime::plan: counts = plan_at == i; break;
      case Lifetime::none: break;
    }
    if (counts) apply_effect(s, d->delta, d->emitted_at);
  }

  if (snapshot_at) {
    const auto& snap = std::get<StateLogEntry::EditFormatSnapshot>(log[*snapshot_at].v);
    apply_snapshot(s, snap, !lock_after_snapshot, !retained_after_snapshot);
  }
  if (window_started) {
    if (!lock_in_window) {
      s.edit_format.reset();
      s.edit_format_source.reset();
    }
    if (!retained_in_window) s.retained_edit_formats.clear();
  }
  return s;
}

}  // namespace ow::core
