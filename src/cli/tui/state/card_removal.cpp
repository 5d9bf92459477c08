// Card removal: one routine with one fixed order of repairs, shared by the six removers, so
// that every table outside the card list keyed by card position or by card id stays in step
// with `cards`.
#include <algorithm>
#include <fmt/format.h>

#include "base/digest.hpp"

#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/card_pushes.hpp"
#include "cli/tui/state/turn_timers.hpp"

namespace ow::cli::tui {

namespace {

// removed_before[i]: how many removed cards lie below position i (i up to the old count).
std::vector<std::size_t> removed_prefix(const std::vector<bool>& keep) {
  std::vector<std::size_t> before(keep.size() + 1, 0);
  for (std::size_t i = 0; i < keep.size(); ++i) before[i + 1] = before[i] + (keep[i] ? 0 : 1);
  return before;
}

template <class V>
void rekey_by_mask(std::map<std::size_t, V>& map, const std::vector<bool>& keep, const std::vector<std::size_t>& before) {
  std::map<std::size_t, V> out;
  for (auto& [pos, value] : map) {
    if (pos >= keep.size() || !keep[pos]) continue;
    out.emplace_hint(out.end(), pos - before[pos], std::move(value));
  }
  map = std::move(out);
}

template <class Pred>
std::vector<bool> keep_mask(const CardList& cards, Pred&& remove) {
  std::vector<bool> keep(cards.size(), true);
  for (std::size_t i = 0; i < cards.size(); ++i) keep[i] = !remove(cards[i]);
  return keep;
}

}  // namespace

bool AppState::remove_cards(const std::vector<bool>& keep) {
  const std::size_t old_count = cards.size();
  if (keep.size() < old_count || std::all_of(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(old_count),
                                             [](bool k) { return k; })) {
    return false;
  }
  const std::vector<bool> mask(keep.begin(), keep.begin() + static_cast<std::ptrdiff_t>(old_count));
  const std::vector<std::size_t> before = removed_prefix(mask);

  rekey_by_mask(thinking_durations, mask, before);
  rekey_by_mask(card_index_marks, mask, before);
  cards.retain(mask);

  const auto present = [&](const CardId& id) { return cards.contains(id); };
  std::erase_if(first_seen_at_by_id, [&](const auto& e) { return !present(e.first); });
  std::erase_if(released_prompt_ids, [&](const core::PromptId& id) { return !present(id.uuid()); });
  std::erase_if(late_error_prompt_ids, [&](const core::PromptId& id) { return !present(id.uuid()); });
  std::erase_if(turn_timers, [&](const auto& e) { return !present(e.first.uuid()); });
  recount_running_turn_timers(*this);

  const std::size_t new_count = cards.size();
  for (CardAnchoredItem& item : card_anchored_items) {
    const std::size_t removed = before[std::min(item.position, old_count)];
    item.position = std::min(item.position - removed, new_count);
  }
  card_lookaside.clear();
  stream_error_note.reset();
  rebuild_card_reference_indexes();
  invalidate_wrap_cache();
  return true;
}

void AppState::move_newest_card_to(std::size_t position) {
  const std::size_t count = cards.size();
  if (count == 0 || position + 1 >= count) return;
  cards.move_newest_to(position);
  const auto shift = [&](auto& map) {
    std::remove_reference_t<decltype(map)> out;
    for (auto& [pos, value] : map) {
      const std::size_t moved = pos + 1 == count ? position : pos >= position && pos < count ? pos + 1 : pos;
      out.emplace(moved, std::move(value));
    }
    map = std::move(out);
  };
  shift(thinking_durations);
  shift(card_index_marks);
  for (CardAnchoredItem& item : card_anchored_items) {
    if (item.position > position && item.position < count) ++item.position;
  }
  card_lookaside.clear();
  rebuild_card_reference_indexes();
  invalidate_wrap_cache();
}

void AppState::rebuild_card_reference_indexes() {
  prompt_attachment_fingerprints.clear();
  // Every tool-result card is entered afresh under its call id, so entries of cards that are
  // gone disappear and moved cards get their new positions.
  tool_results_by_call_id.clear();
  std::erase_if(prompt_attachments, [&](const auto& e) { return !cards.contains(e.first.uuid()); });
  std::vector<core::PromptId> with_attachments;
  for (const auto& [id, list] : prompt_attachments) with_attachments.push_back(id);
  for (const core::PromptId& id : with_attachments) update_attachment_fingerprint(*this, id);
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto* result = cards[i].get_if<entry::ToolResult>();
    if (!result) continue;
    tool_results_by_call_id.insert_or_assign(
        result->call_id, ToolResultRef{i, ToolResultSummary{result->output, result->detail, result->is_error},
                                       base::siphash_1_3(base::SipKey{}, result->output)});
  }
  rebuild_card_lookups();
}

bool AppState::remove_transient_notes() {
  return remove_cards(keep_mask(cards, [](const ConversationEntry& e) {
    const auto* card = e.get_if<entry::PluginCard>();
    return card && !card->durable;
  }));
}

bool AppState::remove_stale_skill_load_warnings(const std::set<std::string>& keep_paths) {
  return remove_cards(keep_mask(cards, [&](const ConversationEntry& e) {
    const auto* card = e.get_if<entry::SkillLoadWarning>();
    return card && !keep_paths.contains(card->path);
  }));
}

bool AppState::remove_stale_provider_notices(const std::set<std::string>& keep_keys) {
  return remove_cards(keep_mask(cards, [&](const ConversationEntry& e) {
    const auto* card = e.get_if<entry::ProviderNotice>();
    return card && !keep_keys.contains(card->provider);
  }));
}

bool AppState::remove_symlink_warnings() {
  return remove_cards(
      keep_mask(cards, [](const ConversationEntry& e) { return e.get_if<entry::SymlinkWarning>() != nullptr; }));
}

bool AppState::remove_stale_config_precedence_warnings(const std::set<std::string>& keep_paths) {
  return remove_cards(keep_mask(cards, [&](const ConversationEntry& e) {
    const auto* card = e.get_if<entry::ConfigPrecedenceWarning>();
    return card && !keep_paths.contains(card->path);
  }));
}

bool AppState::remove_parent_interrogative_note(const core::InterrogativeId& id) {
  const std::string shown = id.to_string();
  const std::string as_interrogative = fmt::format("Interrogative {}", shown);
  const std::string as_question = fmt::format("Question {}", shown);
  // The note as this interface wrote it (one of equal texts: they read alike).
  std::optional<std::string> noted;
  if (const auto it = interrogative_notes.find(id); it != interrogative_notes.end()) {
    noted = std::move(it->second);
    interrogative_notes.erase(it);
  }
  return remove_cards(keep_mask(cards, [&](const ConversationEntry& e) {
    const auto* note = e.runtime_note();
    if (!note || note->event_type != NoteKind::interrogative_pending) return false;
    if (noted && note->text == *noted) {
      noted.reset();
      return true;
    }
    return note->text.starts_with(as_interrogative) || note->text.starts_with(as_question);
  }));
}

}  // namespace ow::cli::tui
