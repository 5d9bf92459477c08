#include "daemon/session_resume/replay.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <list>
#include <unordered_map>

#include "base/log/log.hpp"

namespace ow::daemon::session_resume {

namespace {
constexpr std::string_view kReplayTarget = "ostrawind_daemon::session_resume";
}  // namespace

core::DurableSessionState replay_state(const std::vector<core::Message>& history,
                                       const std::filesystem::path& project_dir) {
  std::vector<core::StateLogEntry> log;
  for (const core::Message& m : history) {
    if (const auto* u = std::get_if<core::Message::StateUpdate>(&m.value)) {
      log.push_back({core::StateLogEntry::Delta{u->delta, u->emitted_at}});
    } else if (const auto* c = std::get_if<core::Message::ContextCleared>(&m.value)) {
      std::optional<std::string> plan;
      if (c->plan_path) plan = c->plan_path->string();
      log.push_back({core::StateLogEntry::ContextCleared{std::move(plan)}});
    } else if (std::holds_alternative<core::Message::CompactionFencepost>(m.value) ||
               std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(m.value) ||
               std::holds_alternative<core::Message::PortableContextTransitionV1>(m.value)) {
      log.push_back({core::StateLogEntry::CompactionBoundary{}});
    } else if (const auto* sw = std::get_if<core::Message::ModelSwitchV2>(&m.value); sw && sw->edit_format_snapshot) {
      log.push_back({core::StateLogEntry::EditFormatSnapshot{sw->edit_format_snapshot->edit_format,
                                                             sw->edit_format_snapshot->retained_edit_formats}});
    }
  }
  return core::replay_state(log, project_dir);
}

std::optional<core::PermissionMonitor> replay_permission_mode(const std::vector<core::Message>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (const auto* s = std::get_if<core::Message::PermissionModeSwitchV1>(&it->value)) return s->monitor;
  }
  return std::nullopt;
}

std::optional<std::string> latest_history_facet(const std::vector<core::Message>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (const auto* s = std::get_if<core::Message::FacetSwitch>(&it->value)) return s->to_facet;
    if (const auto* c = std::get_if<core::Message::ContextCleared>(&it->value); c && !c->facet.empty()) return c->facet;
  }
  return std::nullopt;
}

FacetResolution resolve_registered_facet(const std::function<bool(std::string_view)>& registered,
                                         const std::optional<std::string>& history_candidate,
                                         const std::optional<std::string>& registered_seed,
                                         const std::optional<std::string>& configured_default) {
  FacetResolution out;
  if (history_candidate) {
    if (registered(*history_candidate)) return {*history_candidate, {}, "replayed-history"};
    out.dropped.push_back(*history_candidate);
  }
  if (registered_seed && registered(*registered_seed)) {
    out.facet = *registered_seed;
    out.source = "registered-seed";
    return out;
  }
  if (configured_default) {
    if (registered(*configured_default)) {
      out.facet = *configured_default;
      out.source = "config-default";
      return out;
    }
    out.dropped.push_back(*configured_default);
  }
  out.facet = "execute";
  out.source = "execute-fallback";
  return out;
}

void warn_dropped_facets(std::string_view label, const std::vector<std::string>& dropped) {
  const std::string message = std::string(label) + " candidate is not in the facet registry; dropping it";
  for (const std::string& name : dropped) OW_LOG_WARN(kReplayTarget, message, {"facet", name});
}

ReplayedSelection replay_inference_behavior(const std::vector<core::Message>& history,
                                            const std::optional<core::ResolvedSelectionV1>& start,
                                            const core::ResolvedSelectionV1& default_selection) {
  ReplayedSelection out;
  if (start) {
    out.model = start->model.empty() ? default_selection.model : start->model;
    out.reasoning_effort = start->reasoning_effort ? start->reasoning_effort : default_selection.reasoning_effort;
    out.effective_options = start->effective_options.map;
    out.copilot = start->copilot ? start->copilot : default_selection.copilot;
  } else {
    out.model = default_selection.model;
    out.reasoning_effort = default_selection.reasoning_effort;
    out.copilot = default_selection.copilot;
  }
  auto take_whole = [&](const core::ResolvedSelectionSnapshotV1& selection) {
    out.model = selection.to_model;
    out.reasoning_effort = selection.reasoning_effort;
    out.effective_options = selection.assignments;
    out.copilot = selection.copilot;
  };
  for (const core::Message& m : history) {
    if (const auto* s = std::get_if<core::Message::ModelSwitch>(&m.value)) {
      out.model = s->to_model;
      out.reasoning_effort = s->to_reasoning_effort;
      out.copilot.reset();
    } else if (const auto* s1 = std::get_if<core::Message::ModelSwitchV1>(&m.value)) {
      out.model = s1->selection.to_model;
      out.reasoning_effort = s1->selection.reasoning_effort;
      out.copilot = s1->selection.copilot;
    } else if (const auto* s2 = std::get_if<core::Message::ModelSwitchV2>(&m.value)) {
      take_whole(s2->selection);
    } else if (const auto* p = std::get_if<core::Message::PortableContextTransitionV1>(&m.value)) {
      take_whole(p->transition.target_selection);
    } else if (const auto* o = std::get_if<core::Message::ModelOptionsChangedV1>(&m.value)) {
      if (const auto* set = std::get_if<core::ModelOptionMutation::Set>(&o->action.v))
        out.effective_options.insert(set->key, set->value);
      else if (const auto* remove = std::get_if<core::ModelOptionMutation::Remove>(&o->action.v))
        out.effective_options.remove(remove->key);
      else
        out.effective_options.remove(std::get<core::ModelOptionMutation::Inherit>(o->action.v).key);
    } else if (const auto* r = std::get_if<core::Message::InferenceOutcomeV1>(&m.value)) {
      out.last_inference_outcome = r->outcome;
    }
  }
  return out;
}

core::ResolvedSelectionV1 replay_active_model(
    const std::vector<core::Message>& history, const core::ResolvedSelectionV1& default_model,
    const std::function<std::optional<core::ResolvedSelectionV1>(std::string_view)>& configured_model) {
  const ReplayedSelection replayed = replay_inference_behavior(history, std::nullopt, default_model);
  if (auto configured = configured_model(replayed.model)) {
    configured->copilot = replayed.copilot;
    return *configured;
  }
  if (replayed.model != default_model.model)
    OW_LOG_WARN(kReplayTarget, "replayed model is not in current config; using default", {"to_model", replayed.model});
  return default_model;
}

bool history_changes_model(const std::vector<core::Message>& history) {
  return std::any_of(history.begin(), history.end(), [](const core::Message& m) {
    return std::holds_alternative<core::Message::ModelSwitch>(m.value) ||
           std::holds_alternative<core::Message::ModelSwitchV1>(m.value) ||
           std::holds_alternative<core::Message::ModelSwitchV2>(m.value) ||
           std::holds_alternative<core::Message::ModelOptionsChangedV1>(m.value);
  });
}

std::optional<core::ReasoningEffort> replay_active_model_switch_effort(const std::vector<core::Message>& history) {
  if (!history_changes_model(history)) return std::nullopt;
  return replay_inference_behavior(history, std::nullopt, core::ResolvedSelectionV1{}).reasoning_effort;
}

std::map<std::string, bool> replay_mcp_server_switches(const std::vector<core::Message>& history) {
  std::map<std::string, std::pair<std::uint64_t, bool>> decided;   // action_seq, enabled
  for (const core::Message& m : history) {
    const auto* s = std::get_if<core::Message::McpServerSwitchV1>(&m.value);
    if (s == nullptr) continue;
    auto [it, fresh] = decided.try_emplace(s->server_name, s->action_seq, s->enabled);
    if (!fresh && s->action_seq > it->second.first) it->second = {s->action_seq, s->enabled};
  }
  std::map<std::string, bool> enabled;
  for (const auto& [name, d] : decided) enabled.emplace(name, d.second);
  return enabled;
}

std::uint64_t mcp_intent_seq_floor(const std::vector<core::Message>& history) {
  std::optional<std::uint64_t> highest;
  for (const core::Message& m : history) {
    if (const auto* s = std::get_if<core::Message::McpServerSwitchV1>(&m.value))
      highest = std::max(highest.value_or(0), s->action_seq);
  }
  if (!highest) return 1;
  return *highest == std::numeric_limits<std::uint64_t>::max() ? *highest : *highest + 1;
}

std::map<std::string, std::uint64_t> replay_mcp_switch_seqs(const std::vector<core::Message>& history) {
  std::map<std::string, std::uint64_t> out;
  for (const core::Message& m : history) {
    if (const auto* s = std::get_if<core::Message::McpServerSwitchV1>(&m.value)) {
      auto& stored = out[s->server_name];
      stored = std::max(stored, s->action_seq);
    }
  }
  return out;
}

core::PlanEpoch replay_plan_epoch(const std::vector<core::Message>& history) {
  using Phase = core::PlanEpoch::Phase;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (const auto* c = std::get_if<core::Message::ContextCleared>(&it->value)) {
      if (!c->plan_path) return {};
      return {Phase::sealed, c->plan_path->string(), {}};
    }
    const auto* u = std::get_if<core::Message::StateUpdate>(&it->value);
    if (u == nullptr) continue;
    if (const auto* d = std::get_if<core::StateDelta::ActivePlanSet>(&u->delta.v)) return {Phase::draft, d->path, {}};
    if (const auto* d = std::get_if<core::StateDelta::PlanEpochSealedV1>(&u->delta.v)) return {Phase::sealed, d->path, {}};
    if (const auto* d = std::get_if<core::StateDelta::PlanEpochSealedV2>(&u->delta.v))
      return {Phase::sealed, d->path, d->tracked_plans};
  }
  return {};
}

PlanEpochProvenance replay_plan_epoch_provenance(const std::vector<core::Message>& history) {
  PlanEpochProvenance out;
  out.epoch = replay_plan_epoch(history);
  auto file_name = [](const std::string& path) { return std::filesystem::path(path).filename().string(); };
  for (const core::Message& m : history) {
    const auto* u = std::get_if<core::Message::StateUpdate>(&m.value);
    if (u == nullptr) continue;
    if (const auto* d = std::get_if<core::StateDelta::PlanEpochSealedV1>(&u->delta.v)) {
      out.sealed_plan_names.insert(file_name(d->path));
    } else if (const auto* d2 = std::get_if<core::StateDelta::PlanEpochSealedV2>(&u->delta.v)) {
      out.sealed_plan_names.insert(file_name(d2->path));
      for (const core::TrackedPlanV1& plan : d2->tracked_plans) out.sealed_plan_names.insert(plan.name);
      out.tracked_plans = d2->tracked_plans;
    }
  }
  return out;
}

std::vector<core::Message> synthesize_cancelled_completions_for_orphaned_spawns(
    const std::vector<core::Message>& history, base::Timestamp now) {
  // Open spawns in the order they were remembered, with their type; a completion forgets its handle.
  std::list<std::pair<std::string, std::string>> order;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> open;
  auto remember = [&](const std::string& handle, const std::string& type) {
    if (auto it = open.find(handle); it != open.end()) order.erase(it->second);
    open[handle] = order.insert(order.end(), {handle, type});
  };
  for (const core::Message& m : history) {
    if (const auto* s = std::get_if<core::Message::SubagentSpawn>(&m.value)) remember(s->handle, s->subagent_type);
    else if (const auto* s1 = std::get_if<core::Message::SubagentSpawnV1>(&m.value)) remember(s1->handle, s1->subagent_type);
    else if (const auto* s2 = std::get_if<core::Message::SubagentSpawnV2>(&m.value)) remember(s2->handle, s2->subagent_type);
    else if (const auto* c = std::get_if<core::Message::SubagentComplete>(&m.value)) {
      if (auto it = open.find(c->handle); it != open.end()) {
        order.erase(it->second);
        open.erase(it);
      }
    }
  }
  std::vector<core::Message> out;
  for (const auto& [handle, type] : order) {
    out.push_back(core::Message{core::Message::SubagentComplete{
        handle, core::SubagentOutcome{core::SubagentResultKind::cancelled, "daemon restarted before subagent completed"},
        "subagent '" + type + "' cancelled during daemon restart", now}});
  }
  return out;
}

std::uint64_t parse_pasted_image_label(const std::vector<core::Message>& history) {
  constexpr std::string_view kPrefix = "pasted-image-";
  std::optional<std::uint64_t> highest;
  for (const core::Message& m : history) {
    const auto* image = std::get_if<core::Message::ImageReference>(&m.value);
    if (image == nullptr || !image->path.starts_with(kPrefix)) continue;
    const std::string_view rest = std::string_view(image->path).substr(kPrefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view digits = rest.substr(0, dot);
    const std::string_view ext = rest.substr(dot + 1);
    if (ext != "png" && ext != "jpeg" && ext != "gif" && ext != "webp") continue;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;   // not all digits, or too large
    if (!highest || n > *highest) highest = n;
  }
  if (!highest) return 1;
  return *highest == std::numeric_limits<std::uint64_t>::max() ? *highest : *highest + 1;
}

}  // namespace ow::daemon::session_resume
