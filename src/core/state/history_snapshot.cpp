#include "base/try.hpp"
#include "core/state/history_snapshot.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace ow::core {
namespace {

namespace hi = history_item;
using M = Message;

HistoryItemMeta meta_of(std::size_t raw, std::string id = {}) {
  return HistoryItemMeta{0, raw, id.empty() ? "raw:" + std::to_string(raw) : std::move(id)};
}

std::string created_text(const SessionId& session) { return "created session " + session.as_str(); }

// Appends the items one stored entry shows.
void project_entry(const Message& entry, std::size_t raw, std::vector<KnownSessionHistoryItem>& out) {
  auto push = [&](auto item) { out.push_back(KnownSessionHistoryItem{std::move(item)}); };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::SessionLifecycle>) {
          push(hi::SessionLifecycle{meta_of(raw), m.kind, m.session_id, created_text(m.session_id), m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::User>) {
          push(hi::User{meta_of(raw), m.prompt_id, m.content, m.kind, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::Assistant>) {
          push(hi::Assistant{meta_of(raw), m.prompt_id, m.blocks, m.emitted_at, m.thinking_run_durations});
        } else if constexpr (std::is_same_v<T, M::ToolResult>) {
          for (std::size_t i = 0; i < m.results.size(); ++i) {
            const ToolResult& r = m.results[i];
            push(hi::ToolResult{meta_of(raw, "raw:" + std::to_string(raw) + ":tool_result:" + std::to_string(i)),
                                m.prompt_id, r.tool_use_id, r.content, r.is_error, r.live_display, r.write_target,
                                m.emitted_at});
          }
        } else if constexpr (std::is_same_v<T, M::StateUpdate>) {
          push(hi::StateUpdate{meta_of(raw), m.delta, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::FacetSwitch>) {
          push(hi::FacetSwitch{meta_of(raw), m.from_facet, m.to_facet, m.prompt_id, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::ModelSwitch>) {
          push(hi::ModelSwitch{meta_of(raw), m.from_model, m.from_reasoning_effort, m.to_model, m.to_reasoning_effort,
                               m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::ModelSwitchV1>) {
          push(hi::ModelSwitchV1{meta_of(raw), m.selection, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::ModelSwitchV2>) {
          push(hi::ModelSwitchV2{meta_of(raw), m.selection, m.edit_format_snapshot, m.facet_from, m.facet_to,
                                 m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::ModelOptionsChangedV1>) {
          push(hi::ModelOptionsChangedV1{meta_of(raw), m.action, m.selection, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::ModelRoutingV1>) {
          push(hi::ModelRoutingV1{meta_of(raw), m.snapshot, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::RewindReaskDisclosureV1>) {
          push(hi::RewindReaskDisclosureV1{meta_of(raw), m.rewound_to_index, m.rewound_to_prompt_id,
                                           m.question_call_id, m.correlation_id, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::SubagentSpawn>) {
          push(hi::SubagentSpawnV0{meta_of(raw), m.handle, m.subagent_type, m.model, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::SubagentSpawnV1>) {
          push(hi::SubagentSpawnV1{meta_of(raw), m.handle, m.subagent_type, m.model, m.selection, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::SubagentSpawnV2>) {
          push(hi::SubagentSpawnV2{meta_of(raw), m.handle, m.subagent_type, m.model, m.selection, m.launch,
                                   m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::SubagentComplete>) {
          push(hi::SubagentCompleteV1{meta_of(raw), m.handle, m.outcome, m.result_summary, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::InferenceOutcomeV1>) {
          push(hi::InferenceOutcomeV1{meta_of(raw), m.prompt_id, m.outcome, m.emitted_at, m.subagent_handle});
        } else if constexpr (std::is_same_v<T, M::TurnOutcomeV1>) {
          push(hi::TurnOutcomeV1{meta_of(raw), m.prompt_id, m.outcome, m.ended_at, m.superseded_by, m.error});
        } else if constexpr (std::is_same_v<T, M::PluginCardV1>) {
          push(hi::PluginCardV1{meta_of(raw), m.plugin, m.markdown, m.id, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::CompactionFencepost>) {
          push(hi::CompactionFencepost{meta_of(raw), m.compaction_id, m.summary, m.reattachment, m.emitted_at,
                                       m.compaction_prompt, m.continuation_prompt, m.compaction_projection});
        } else if constexpr (std::is_same_v<T, M::NativeCompactionBoundaryV1>) {
          push(hi::NativeCompactionBoundaryV1{meta_of(raw), m.boundary.history_projection()});
        } else if constexpr (std::is_same_v<T, M::SystemReminder>) {
          const auto& r = m.reminder;
          push(hi::SystemReminder{meta_of(raw), r.slug, r.display_name, r.body, r.reason, r.emitted_at});
        } else if constexpr (std::is_same_v<T, M::ClassifierDecision>) {
          push(hi::ClassifierDecision{meta_of(raw), m.prompt_id, m.call_id, m.tool_name, m.command, m.outcome,
                                      m.risk_level, m.user_permissiveness_level, m.explanation, m.emitted_at,
                                      m.subagent_handle});
        } else if constexpr (std::is_same_v<T, M::ClassifierDecisionV1>) {
          push(hi::ClassifierDecision{meta_of(raw), m.prompt_id, m.call_id, m.tool_name, m.command, m.outcome,
                                      m.risk_level, m.user_permissiveness_level, m.explanation.as_str(), m.emitted_at,
                                      m.subagent_handle});
        } else if constexpr (std::is_same_v<T, M::ContextCleared>) {
          std::optional<std::string> plan;
          if (m.plan_path) plan = base::utf8_lossy(m.plan_path->native());
          push(hi::ContextCleared{meta_of(raw), m.facet, std::move(plan), m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::ImageReference>) {
          push(hi::ImageReference{meta_of(raw), m.path, m.media_type, m.file_size_bytes, m.prompt_id, m.emitted_at});
        } else if constexpr (std::is_same_v<T, M::LocalCommand>) {
          push(hi::LocalCommand{meta_of(raw), m.command, m.stdout, m.stderr, m.exit_code, m.shared_with_agent,
                                m.prompt_id, m.emitted_at});
        }
        // permission mode and MCP server switches, notifications, portable transitions, native
        // measurements and tool exposure reminders are not shown.
      },
      entry.value);
}

}  // namespace

const HistoryItemMeta& KnownSessionHistoryItem::meta() const {
  return std::visit([](const auto& item) -> const HistoryItemMeta& { return item.meta; }, value);
}
HistoryItemMeta& KnownSessionHistoryItem::meta() {
  return std::visit([](auto& item) -> HistoryItemMeta& { return item.meta; }, value);
}

namespace {

bool starts_with_lifecycle(std::span<const Message> entries) {
  return !entries.empty() && std::holds_alternative<M::SessionLifecycle>(entries.front().value);
}

KnownSessionHistoryItem synthetic_head(const SessionId& session, rl::Timestamp started_at) {
  return {hi::SessionLifecycle{HistoryItemMeta{0, std::nullopt, "synthetic:created:0"}, SessionLifecycleKind::created,
                               session, created_text(session), started_at}};
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::size_t projected_item_count(const Message& entry) {
  return std::visit(
      [](const auto& m) -> std::size_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::ToolResult>) {
          return m.results.size();
        } else if constexpr (std::is_same_v<T, M::PermissionModeSwitchV1> || std::is_same_v<T, M::McpServerSwitchV1> ||
                             std::is_same_v<T, M::Notification> || std::is_same_v<T, M::PortableContextTransitionV1> ||
                             std::is_same_v<T, M::NativeMeasurementMarkerV1> ||
                             std::is_same_v<T, M::NativeMeasurementObservationV1> ||
                             std::is_same_v<T, M::ToolExposureReminder>) {
          return 0;
        } else {
          return 1;
        }
      },
      entry.value);
}

std::vector<KnownSessionHistoryItem> project_history_items(std::span<const Message> entries, const SessionId& session,
                                                           rl::Timestamp started_at) {
  std::vector<KnownSessionHistoryItem> items;
  items.reserve(entries.size() + 1);
  if (!starts_with_lifecycle(entries)) items.push_back(synthetic_head(session, started_at));
  for (std::size_t raw = 0; raw < entries.size(); ++raw) project_entry(entries[raw], raw, items);
  for (std::size_t i = 0; i < items.size(); ++i) items[i].meta().projected_index = i;
  return items;
}

std::expected<HistoryWindowPlan, HistoryWindowError> plan_history_window(std::span<const Message> entries,
                                                                        std::optional<std::uint64_t> offset,
                                                                        std::optional<std::uint64_t> limit) {
  HistoryWindowPlan plan;
  plan.synthetic = !starts_with_lifecycle(entries);
  plan.offset = offset.value_or(0);
  const std::uint64_t stop = limit ? saturating_sum(plan.offset, *limit) : std::numeric_limits<std::uint64_t>::max();
  // One pass, nothing allocated: the caller may hold the log's lock. raw_begin is the first
  // entry whose items reach past `offset`, raw_end one past the last that starts before `stop`.
  std::uint64_t count = plan.synthetic ? 1 : 0;
  bool begun = false;
  plan.raw_begin = entries.size();
  plan.raw_begin_projected = 0;
  for (std::size_t raw = 0; raw < entries.size(); ++raw) {
    const std::uint64_t first = count;
    count += projected_item_count(entries[raw]);
    if (!begun && count > plan.offset) {
      begun = true;
      plan.raw_begin = raw;
      plan.raw_begin_projected = first;
    }
    if (first < stop && count > first) plan.raw_end = raw + 1;
  }
  plan.total = count;
  if (plan.offset > plan.total) return std::unexpected(HistoryWindowError{});
  plan.end = std::min(plan.total, stop);
  if (!begun || plan.offset == plan.end) {
    plan.raw_begin = plan.raw_end = std::min(plan.raw_begin, entries.size());
    plan.raw_begin_projected = plan.total;
  }
  return plan;
}

std::expected<HistoryWindowCopy, HistoryWindowError> copy_history_window(std::span<const Message> entries,
                                                                        std::optional<std::uint64_t> offset,
                                                                        std::optional<std::uint64_t> limit) {
  auto plan = OW_TRY(plan_history_window(entries, offset, limit));
  HistoryWindowCopy copy{plan, {}};
  copy.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(plan.raw_begin),
                      entries.begin() + static_cast<std::ptrdiff_t>(plan.raw_end));
  return copy;
}

SessionHistorySnapshot history_snapshot_of_window(const SessionId& session, std::uint64_t history_revision,
                                                  rl::Timestamp started_at, const HistoryWindowPlan& plan,
                                                  std::span<const Message> window_entries,
                                                  std::optional<std::uint64_t> limit) {
  SessionHistorySnapshot snapshot{session, history_revision, plan.total, plan.offset, limit, {}};
  if (plan.offset >= plan.end) return snapshot;
  std::vector<KnownSessionHistoryItem> items;
  if (plan.synthetic && plan.offset == 0) items.push_back(synthetic_head(session, started_at));
  const std::uint64_t base = items.size();
  for (std::size_t k = 0; k < window_entries.size(); ++k) project_entry(window_entries[k], plan.raw_begin + k, items);
  // The window's first entry may yield items before `offset` (a tool_result entry cut in two);
  // number everything, then keep [offset, end).
  std::uint64_t index = plan.raw_begin_projected;
  for (std::size_t i = base; i < items.size(); ++i) items[i].meta().projected_index = index++;
  snapshot.items.reserve(plan.end - plan.offset);
  for (auto& item : items) {
    const std::uint64_t p = item.meta().projected_index;
    if (p >= plan.offset && p < plan.end) snapshot.items.push_back({std::move(item)});
  }
  return snapshot;
}

std::expected<SessionHistorySnapshot, HistoryWindowError> build_history_snapshot(
    const SessionId& session, std::uint64_t history_revision, rl::Timestamp started_at,
    std::span<const Message> entries, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  auto plan = OW_TRY(plan_history_window(entries, offset, limit));
  return history_snapshot_of_window(session, history_revision, started_at, plan,
                                    entries.subspan(plan.raw_begin, plan.raw_end - plan.raw_begin), limit);
}

}  // namespace ow::core
