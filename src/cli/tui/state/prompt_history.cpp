#include "cli/tui/state/prompt_history.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"

namespace ow::cli::tui {

std::vector<PromptHistoryEntry> trim_per_kind(std::vector<PromptHistoryEntry> entries, std::size_t max_entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  std::vector<PromptHistoryEntry> kept;
  for (auto kind : {PromptHistoryKind::prompt, PromptHistoryKind::command, PromptHistoryKind::slash}) {
    const auto count = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.kind == kind; }));
    std::size_t skip = count > max_entries ? count - max_entries : 0;
    for (auto& e : entries) {
      if (e.kind != kind) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      kept.push_back(std::move(e));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  return kept;
}

PromptHistory PromptHistory::empty(std::size_t max_entries) {
  PromptHistory h;
  h.max_entries_ = max_entries;
  return h;
}

PromptHistory PromptHistory::from_entries(std::vector<PromptHistoryEntry> entries, std::size_t max_entries) {
  PromptHistory h = empty(max_entries);
  h.entries_ = trim_per_kind(std::move(entries), max_entries);
  std::uint64_t next = 0;
  for (const auto& e : h.entries_) next = std::max(next, e.seq + 1);
  h.next_seq_ = next;
  return h;
}

bool PromptHistory::append(PromptHistoryKind kind, std::string text) {
  return append_with_kind(kind, std::move(text), false).has_value();
}

std::optional<PromptHistoryEntry> PromptHistory::append_with_kind(PromptHistoryKind kind, std::string text,
                                                                  bool command_shared) {
  if (max_entries_ == 0 || base::trim_unicode_whitespace(text).empty()) return std::nullopt;
  reset_navigation();
  PromptHistoryEntry entry{std::move(text), next_seq_++, kind == PromptHistoryKind::command && command_shared, kind};
  entries_.push_back(entry);
  const auto count = static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.kind == kind; }));
  if (count > max_entries_) {
    entries_.erase(std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.kind == kind; }));
  }
  return entry;
}

void PromptHistory::reset_navigation() {
  navigation_.reset();
  draft_.reset();
  draft_command_mode_.reset();
  navigation_filter_ = kNoFilter;
}

NavigationStep PromptHistory::navigate(bool newer, std::string_view current_text, std::uint8_t filter,
                                       CommandMode command_mode) {
  if (navigation_ && filter != navigation_filter_) reset_navigation();
  if (!navigation_ && filter != navigation_filter_) {
    draft_ = std::string(current_text);
    navigation_filter_ = filter;
    draft_command_mode_ = command_mode;
  }
  std::vector<std::size_t> list;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (filter == kAllKinds || static_cast<std::uint8_t>(entries_[i].kind) == filter) list.push_back(i);
  }
  if (list.empty()) return {};
  std::size_t p = 0;
  if (newer) {
    if (!navigation_) return {};
    p = *navigation_ + 1;
    if (p >= list.size()) {
      NavigationStep::RestoredDraft restored{draft_.value_or(""), draft_command_mode_.value_or(CommandMode::Off)};
      reset_navigation();
      return {restored};
    }
  } else {
    if (navigation_ && *navigation_ == 0) return {};
    p = (navigation_ ? *navigation_ : list.size()) - 1;
  }
  navigation_ = p;
  const auto& e = entries_[list[p]];
  return {NavigationStep::Entry{e.text, e.kind, e.command_shared}};
}

std::vector<NavigationStep::Entry> PromptHistory::candidates() const {
  std::vector<NavigationStep::Entry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e.text, e.kind, e.command_shared});
  return out;
}

}  // namespace ow::cli::tui
