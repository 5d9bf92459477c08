#include "compaction_core/tail.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "base/record/api.hpp"
#include "compaction_core/image_reattach.hpp"
#include "core/message/text_util.hpp"

namespace ow::compaction_core {
namespace {

using M = core::Message;

// Exhaustive on purpose: a new kind of entry does not compile until someone decides whether a
// provider sees it.
struct ProviderStripped {
  bool operator()(const M::SessionLifecycle&) const { return true; }
  bool operator()(const M::User&) const { return false; }
  bool operator()(const M::Assistant&) const { return false; }
  bool operator()(const M::ToolResult&) const { return false; }
  bool operator()(const M::StateUpdate&) const { return true; }
  bool operator()(const M::FacetSwitch&) const { return true; }
  bool operator()(const M::ModelSwitch&) const { return true; }
  bool operator()(const M::ModelSwitchV1&) const { return true; }
  bool operator()(const M::ModelSwitchV2&) const { return true; }
  bool operator()(const M::ModelOptionsChangedV1&) const { return true; }
  bool operator()(const M::PermissionModeSwitchV1&) const { return true; }
  bool operator()(const M::McpServerSwitchV1&) const { return true; }
  bool operator()(const M::RewindReaskDisclosureV1&) const { return true; }
  bool operator()(const M::ModelRoutingV1&) const { return true; }
  bool operator()(const M::ContextCleared&) const { return true; }
  bool operator()(const M::Notification&) const { return false; }
  bool operator()(const M::PluginCardV1&) const { return true; }
  bool operator()(const M::CompactionFencepost&) const { return false; }
  bool operator()(const M::NativeCompactionBoundaryV1&) const { return false; }
  bool operator()(const M::PortableContextTransitionV1&) const { return true; }
  bool operator()(const M::NativeMeasurementMarkerV1&) const { return true; }
  bool operator()(const M::NativeMeasurementObservationV1&) const { return true; }
  bool operator()(const M::ToolExposureReminder&) const { return false; }
  bool operator()(const M::SystemReminder&) const { return false; }
  bool operator()(const M::ClassifierDecision&) const { return true; }
  bool operator()(const M::ClassifierDecisionV1&) const { return true; }
  bool operator()(const M::ImageReference&) const { return false; }
  bool operator()(const M::SubagentSpawn&) const { return true; }
  bool operator()(const M::SubagentSpawnV1&) const { return true; }
  bool operator()(const M::SubagentSpawnV2&) const { return true; }
  bool operator()(const M::InferenceOutcomeV1&) const { return true; }
  bool operator()(const M::TurnOutcomeV1&) const { return true; }
  bool operator()(const M::SubagentComplete&) const { return true; }
  bool operator()(const M::LocalCommand& m) const { return !m.shared_with_agent; }
};

// The fencepost an entry stands for: itself, or the fence a portable transition carries (none
// when that fence does not read as one).
std::optional<M::CompactionFencepost> fencepost_of(const M& m) {
  if (const auto* fencepost = std::get_if<M::CompactionFencepost>(&m.value)) return *fencepost;
  const auto* transition = std::get_if<M::PortableContextTransitionV1>(&m.value);
  if (!transition) return std::nullopt;
  auto fence = rl::try_from_value<M>(transition->transition.portable_fence);
  if (!fence) return std::nullopt;
  auto* fencepost = std::get_if<M::CompactionFencepost>(&fence->value);
  if (!fencepost) return std::nullopt;
  return std::move(*fencepost);
}

std::uint32_t next_epoch(std::span<const M> log) {
  std::optional<std::uint32_t> largest;
  for (const M& m : log) {
    const bool fence = std::holds_alternative<M::CompactionFencepost>(m.value) ||
                       std::holds_alternative<M::PortableContextTransitionV1>(m.value);
    if (!fence) continue;
    const std::optional<M::CompactionFencepost> fencepost = fencepost_of(m);
    if (fencepost && fencepost->compaction_projection)
      largest = std::max(largest.value_or(0), fencepost->compaction_projection->compaction_epoch);
  }
  return largest ? *largest + 1 : 0;
}

std::uint32_t ordinal(std::size_t index) { return static_cast<std::uint32_t>(index); }

TailItem note(std::string label, std::string text) { return TailItem{TailItem::HarnessNote{std::move(label), std::move(text)}}; }

// The turns of the tail: a human prompt opens one that the next answer closes; what arrives
// before that answer belongs to the turn before, and nothing belongs to no turn.
class TurnAssembler {
 public:
  void add(std::size_t index, const M& m) {
    if (const auto* user = std::get_if<M::User>(&m.value)) {
      if (user->kind == core::MessageUserKind::reiterated) {
        add_to_last(note("goal continuation", user->content));
        return;
      }
      flush_pending();
      pending_ = Pending{user->content, index};
    } else if (const auto* assistant = std::get_if<M::Assistant>(&m.value)) {
      answer(index, *assistant);
    } else if (const auto* results = std::get_if<M::ToolResult>(&m.value)) {
      for (const core::ToolResult& result : results->results)
        add_to_last(TailItem{TailItem::ToolResult{result.tool_use_id, result.is_error.value_or(false)}});
    } else if (const auto* notification = std::get_if<M::Notification>(&m.value)) {
      std::string joined;
      for (const core::Notification& n : notification->notifications) {
        if (&n != &notification->notifications.front()) joined += ' ';
        joined += n.summary;
      }
      if (!core::is_blank(joined)) add_to_last(note("notification", std::move(joined)));
    } else if (const auto* reminder = std::get_if<M::ToolExposureReminder>(&m.value)) {
      add_to_last(note("tool reminder", reminder->text));
    } else if (const auto* system = std::get_if<M::SystemReminder>(&m.value)) {
      if (system->reminder.reason.tag() != "active_plan_updated") add_to_last(note("harness reminder", system->reminder.body));
    }
  }

  std::vector<TailTurn> finish() && {
    flush_pending();
    return std::move(turns_);
  }

 private:
  struct Pending {
    std::string text;
    std::size_t index = 0;
  };

  void add_to_last(TailItem item) {
    if (!turns_.empty()) turns_.back().items.push_back(std::move(item));
  }
  // A prompt nobody answered is a turn of its own, unless it said nothing.
  void flush_pending() {
    if (pending_ && !pending_->text.empty()) turns_.push_back(TailTurn{std::move(pending_->text), {}, ordinal(pending_->index)});
    pending_.reset();
  }
  void answer(std::size_t index, const M::Assistant& assistant) {
    std::vector<TailItem> items;
    for (const core::ContentBlock& block : assistant.blocks) {
      if (const auto* text = std::get_if<core::ContentBlock::Text>(&block.value)) {
        if (!core::is_blank(text->text)) items.push_back(TailItem{TailItem::Text{text->text}});
      } else if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) {
        items.push_back(TailItem{TailItem::ToolCall{use->id, use->name, use->input}});
      }
    }
    if (pending_) {
      turns_.push_back(TailTurn{std::move(pending_->text), std::move(items), ordinal(index)});
      pending_.reset();
    } else if (!items.empty() && !turns_.empty()) {
      turns_.push_back(TailTurn{{}, std::move(items), ordinal(index)});
    }
  }

  std::vector<TailTurn> turns_;
  std::optional<Pending> pending_;
};

struct Candidate {
  std::size_t index = 0;
  M message;
};

// The entries a provider would be sent, assistants reduced to their text and tool calls.
std::vector<Candidate> literal_candidates(std::span<const M> log, std::size_t start) {
  std::vector<Candidate> out;
  for (std::size_t i = start; i < log.size(); ++i) {
    const M& m = log[i];
    if (is_daemon_internal_provider_stripped_message(m)) continue;
    if (const auto* user = std::get_if<M::User>(&m.value); user && core::is_blank(user->content)) continue;
    if (const auto* assistant = std::get_if<M::Assistant>(&m.value)) {
      M::Assistant kept = *assistant;
      std::erase_if(kept.blocks, [](const core::ContentBlock& b) {
        return !std::holds_alternative<core::ContentBlock::Text>(b.value) &&
               !std::holds_alternative<core::ContentBlock::ToolUse>(b.value);
      });
      if (kept.blocks.empty()) continue;
      out.push_back(Candidate{i, M{std::move(kept)}});
      continue;
    }
    out.push_back(Candidate{i, m});
  }
  return out;
}

bool calls_tools(const M& m) {
  const auto* assistant = std::get_if<M::Assistant>(&m.value);
  return assistant && std::any_of(assistant->blocks.begin(), assistant->blocks.end(), [](const core::ContentBlock& b) {
           return std::holds_alternative<core::ContentBlock::ToolUse>(b.value);
         });
}

// [first, last) ranges of candidates: an assistant that calls tools keeps the results right
// after it.
std::vector<std::pair<std::size_t, std::size_t>> literal_groups(const std::vector<Candidate>& candidates) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = 0; i < candidates.size();) {
    std::size_t end = i + 1;
    if (calls_tools(candidates[i].message))
      while (end < candidates.size() && std::holds_alternative<M::ToolResult>(candidates[end].message.value)) ++end;
    groups.emplace_back(i, end);
    i = end;
  }
  return groups;
}

std::uint64_t literal_size(const M& m) {
  auto json = rl::try_to_json(elide_image_payloads(m));
  return json ? json->size() + 1 : 0;
}

}  // namespace

bool is_daemon_internal_provider_stripped_message(const core::Message& message) {
  return std::visit(ProviderStripped{}, message.value);
}

std::size_t tail_byte_budget(std::optional<std::uint32_t> context_window) {
  const std::uint32_t w = context_window.value_or(0);
  if (w == 0) return 12000;
  if (w <= 12000) return w;
  if (w <= 200000) return 12000;
  if (w <= 350000) return 16000;
  if (w <= 400000) return 20000;
  if (w <= 600000) return 28000;
  return 32000;
}

ContinuationProjection build_continuation_projection(std::span<const core::Message> log,
                                                     std::optional<std::uint32_t> context_window) {
  ContinuationProjection out;
  core::CompactionProjection& projection = out.projection;
  projection.version = kProjectionVersion;
  projection.compaction_epoch = next_epoch(log);

  std::size_t start = 0;
  for (std::size_t i = log.size(); i-- > 0;) {
    if (core::kind_visibility(log[i]).boundary) {
      start = i + 1;
      break;
    }
  }

  std::vector<core::ProjectedTurn> turns;
  if (start > 0) {
    if (std::optional<M::CompactionFencepost> fencepost = fencepost_of(log[start - 1])) {
      out.previous_summary = std::move(fencepost->summary);
      if (fencepost->compaction_projection) {
        core::CompactionProjection& carried = *fencepost->compaction_projection;
        out.previous_literal_messages = std::move(carried.literal_messages);
        for (core::EarlierUserEntry& entry : carried.earlier_user_entries)
          turns.push_back(core::ProjectedTurn{entry.source_epoch, entry.source_ordinal, std::move(entry.text), {}});
        for (core::ProjectedTurn& turn : carried.recent_turns) turns.push_back(std::move(turn));
      }
    }
  }

  TurnAssembler assembler;
  for (std::size_t i = start; i < log.size(); ++i) assembler.add(i, log[i]);
  for (const TailTurn& turn : std::move(assembler).finish()) turns.push_back(project_turn(turn, projection.compaction_epoch));

  std::unordered_set<std::uint64_t> seen;
  std::erase_if(turns, [&](const core::ProjectedTurn& t) {
    return !seen.insert((std::uint64_t{t.source_epoch} << 32) | t.source_ordinal).second;
  });

  // The newest turn is always kept, and so is the one whose addition first passes the budget.
  const std::size_t budget = tail_byte_budget(context_window);
  std::size_t first_recent = turns.size();
  std::size_t total = 0;
  for (std::size_t i = turns.size(); i-- > 0;) {
    total += render_projected_turn(turns[i]).size();
    first_recent = i;
    if (i + 1 < turns.size() && total > budget) break;
  }

  std::vector<const core::ProjectedTurn*> prompted;
  for (std::size_t i = 0; i < first_recent; ++i)
    if (!turns[i].user_text.empty()) prompted.push_back(&turns[i]);
  const std::size_t skipped = prompted.size() > kMaxEarlierUserEntries ? prompted.size() - kMaxEarlierUserEntries : 0;
  for (std::size_t i = skipped; i < prompted.size(); ++i)
    projection.earlier_user_entries.push_back(core::EarlierUserEntry{
        prompted[i]->source_epoch, prompted[i]->source_ordinal, truncate_chars(prompted[i]->user_text, kEarlierUserEntryMaxChars)});
  projection.recent_turns.assign(std::make_move_iterator(turns.begin() + static_cast<std::ptrdiff_t>(first_recent)),
                                 std::make_move_iterator(turns.end()));

  // The literal window: whole groups from the newest, up to one and a half budgets.
  std::vector<Candidate> candidates = literal_candidates(log, start);
  const std::vector<std::pair<std::size_t, std::size_t>> groups = literal_groups(candidates);
  const std::uint64_t hard_limit = budget + budget / 2;
  std::uint64_t taken = 0;
  std::size_t first_group = groups.size();
  for (std::size_t g = groups.size(); g-- > 0;) {
    std::uint64_t size = 0;
    for (std::size_t c = groups[g].first; c < groups[g].second; ++c) size += literal_size(candidates[c].message);
    if (size > hard_limit) break;
    taken += size;
    if (first_group != groups.size() && taken > hard_limit) break;
    first_group = g;
    if (taken >= budget) break;
  }
  std::size_t cutoff = start;
  if (first_group != groups.size()) {
    const std::size_t first_candidate = groups[first_group].first;
    cutoff = candidates[first_candidate].index;
    for (std::size_t c = first_candidate; c < candidates.size(); ++c)
      projection.literal_messages.push_back(std::move(candidates[c].message));
  }
  projection.literal_message_count = projection.literal_messages.size();
  projection.literal_cutoff_marker =
      "literal-cutoff:" + std::to_string(cutoff) + ":" + std::to_string(projection.literal_message_count);
  return out;
}

}  // namespace ow::compaction_core
