#include "core/state/durable_state.hpp"

#include <algorithm>

namespace ow::core {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

TodoSnapshot* find_todo(DurableSessionState& s, std::uint64_t id) {
  auto it = std::find_if(s.todos.begin(), s.todos.end(), [&](const TodoSnapshot& t) { return t.id == id; });
  return it == s.todos.end() ? nullptr : &*it;
}

std::map<std::string, rl::Json>& pad_of(DurableSessionState& s, ScratchPad pad) {
  return pad == ScratchPad::session ? s.session_pad : s.context_pad;
}

void reset_compaction_scoped(DurableSessionState& s) {
  s.revealed_tools.clear();
  s.edit_format.reset();
  s.edit_format_source.reset();
  s.retained_formats.clear();
  s.context_pad.clear();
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
            TodoSnapshot t{d.id, d.title, d.description, TodoStatus::pending, d.dependencies, emitted_at};
            // A repeated id replaces the todo in place rather than listing it twice.
            if (auto* old = find_todo(s, d.id))
              *old = std::move(t);
            else
              s.todos.push_back(std::move(t));
          },
          [&](const D::TodoUpdate& d) {
            auto* t = find_todo(s, d.id);
            if (!t) return;
            if (d.status) t->status = *d.status;
            if (d.title) t->title = *d.title;
            if (d.description) t->description = *d.description;
          },
          [&](const D::TodoComplete& d) {
            if (auto* t = find_todo(s, d.id)) t->status = TodoStatus::done;
          },
          [&](const D::TodoDeleted& d) { std::erase_if(s.todos, [&](const TodoSnapshot& t) { return t.id == d.id; }); },
          [&](const D::EnvUpdate&) {},
          [&](const D::ToolReveal& d) {
            for (const auto& name : d.names)
              if (std::find(s.revealed_tools.begin(), s.revealed_tools.end(), name) == s.revealed_tools.end())
                s.revealed_tools.push_back(name);
          },
          [&](const D::SessionEditFormatLocked& d) {
            s.edit_format = d.format;
            s.edit_format_source = d.source;
          },
          [&](const D::SessionEditFormatRetained& d) { s.retained_formats = d.formats; },
          [&](const D::SubagentExitMode&) {},
          [&](const D::FileTouched& d) { s.file_observations[d.path] = d.observation; },
          [&](const D::GitMetadataObserved&) {},
          [&](const D::GitMetadataObservedV1& d) { s.git_fingerprints[d.git_dir] = d.fingerprint; },
          [&](const D::ScratchWrite& d) { pad_of(s, d.pad)[d.key] = d.value; },
          [&](const D::ScratchClear& d) { pad_of(s, d.pad).clear(); },
          [&](const D::GoalMetadataChanged& d) { s.goal = d.goal; },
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

enum class Lifetime { session, until_clear, until_compaction, plan, none };

Lifetime lifetime_of(const StateDelta& delta) {
  using D = StateDelta;
  return std::visit(
      Overload{
          [](const D::ConversationUpdate&) { return Lifetime::until_clear; },
          [](const D::FileTouched&) { return Lifetime::until_clear; },
          [](const D::GitMetadataObservedV1&) { return Lifetime::until_clear; },
          [](const D::Pushd&) { return Lifetime::until_clear; },
          [](const D::Popd&) { return Lifetime::until_clear; },
          [](const D::ToolReveal&) { return Lifetime::until_compaction; },
          [](const D::SessionEditFormatLocked&) { return Lifetime::until_compaction; },
          [](const D::SessionEditFormatRetained&) { return Lifetime::until_compaction; },
          [](const D::ScratchWrite& d) {
            return d.pad == ScratchPad::session ? Lifetime::session : Lifetime::until_compaction;
          },
          [](const D::ScratchClear& d) {
            return d.pad == ScratchPad::session ? Lifetime::session : Lifetime::until_compaction;
          },
          [](const D::ActivePlanSet&) { return Lifetime::plan; },
          [](const D::PlanEpochSealedV1&) { return Lifetime::plan; },
          [](const D::PlanEpochSealedV2&) { return Lifetime::plan; },
          [](const D::EnvUpdate&) { return Lifetime::none; },
          [](const D::SubagentExitMode&) { return Lifetime::none; },
          [](const D::GitMetadataObserved&) { return Lifetime::none; },
          [](const auto&) { return Lifetime::session; },
      },
      delta.v);
}

}  // namespace

void apply_delta(DurableSessionState& state, const StateDelta& delta, rl::Timestamp emitted_at) {
  apply_effect(state, delta, emitted_at);
}

void apply_context_cleared(DurableSessionState& state, const std::optional<std::string>& plan_path) {
  state.conversation_updates.clear();
  state.cwd = CwdStack(state.cwd.floor());
  state.file_observations.clear();
  state.git_fingerprints.clear();
  reset_compaction_scoped(state);
  if (!plan_path) state.plan = PlanEpoch{};
}

void apply_compaction_boundary(DurableSessionState& state) { reset_compaction_scoped(state); }

void apply_entry(DurableSessionState& state, const StateLogEntry& entry) {
  std::visit(Overload{
                 [&](const StateLogEntry::Delta& d) { apply_delta(state, d.delta, d.emitted_at); },
                 [&](const StateLogEntry::ContextCleared& c) { apply_context_cleared(state, c.plan_path); },
                 [&](const StateLogEntry::CompactionBoundary&) { apply_compaction_boundary(state); },
             },
             entry.v);
}

DurableSessionState replay_state(const std::vector<StateLogEntry>& log, const std::filesystem::path& cwd_floor) {
  // Positions of the markers that bound each lifetime (one past the marker; 0 when none).
  std::size_t after_clear = 0, after_boundary = 0;
  std::optional<std::size_t> plan_at;   // latest plan delta or plan-less clear
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& e = log[i].v;
    if (const auto* c = std::get_if<StateLogEntry::ContextCleared>(&e)) {
      after_clear = after_boundary = i + 1;
      if (!c->plan_path) plan_at = i;
    } else if (std::holds_alternative<StateLogEntry::CompactionBoundary>(e)) {
      after_boundary = i + 1;
    } else if (lifetime_of(std::get<StateLogEntry::Delta>(e).delta) == Lifetime::plan) {
      plan_at = i;
    }
  }

  DurableSessionState s;
  s.cwd = CwdStack(cwd_floor);
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto* d = std::get_if<StateLogEntry::Delta>(&log[i].v);
    if (!d) continue;
    bool counts = false;
    switch (lifetime_of(d->delta)) {
      case Lifetime::session: counts = true; break;
      case Lifetime::until_clear: counts = i >= after_clear; break;
      case Lifetime::until_compaction: counts = i >= after_boundary; break;
      case Lifetime::plan: counts = plan_at == i; break;
      case Lifetime::none: break;
    }
    if (counts) apply_effect(s, d->delta, d->emitted_at);
  }
  return s;
}

}  // namespace ow::core
