#include "cli/tui/state/card_list.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace ow::cli::tui {

namespace {

template <class T>
void retain_by_mask(std::vector<T>& list, const std::vector<bool>& keep) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < list.size(); ++r) {
    if (r < keep.size() && !keep[r]) continue;
    if (w != r) list[w] = std::move(list[r]);
    ++w;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(w), list.end());
}

template <class T>
void rotate_newest_to(std::vector<T>& list, std::size_t position) {
  std::rotate(list.begin() + static_cast<std::ptrdiff_t>(position), list.end() - 1, list.end());
}

}  // namespace

std::optional<std::size_t> CardList::find(const CardId& id) const {
  const auto found = first_by_id_.find(id);
  if (found == first_by_id_.end()) return std::nullopt;
  return found->second;
}

std::optional<CardId> CardList::first_card_id(std::size_t index) const {
  if (index >= ids_.size() || !ids_[index] || find(*ids_[index]) != index) return std::nullopt;
  return ids_[index];
}

void CardList::push(ConversationEntry entry, CardMeta meta, std::optional<CardId> id,
                    std::optional<HistoryItemIdentity> history_item) {
  if (id) first_by_id_.emplace(*id, entries_.size());
  entries_.push_back(std::move(entry));
  metas_.push_back(std::move(meta));
  ids_.push_back(id);
  history_items_.push_back(std::move(history_item));
}

void CardList::set_meta(std::size_t index, CardMeta meta) {
  if (index < metas_.size()) metas_[index] = std::move(meta);
}

void CardList::set_id(std::size_t index, const CardId& id) {
  if (index >= ids_.size() || ids_[index] == id) return;
  const std::optional<CardId> old = std::exchange(ids_[index], id);
  if (old && find(*old) == index) {
    reindex();
    return;
  }
  const auto [at, inserted] = first_by_id_.emplace(id, index);
  if (!inserted && at->second > index) at->second = index;
}

void CardList::set_history_item(std::size_t index, HistoryItemIdentity item) {
  if (index < history_items_.size()) history_items_[index] = std::move(item);
}

void CardList::truncate(std::size_t count) {
  if (count >= entries_.size()) return;
  entries_.resize(count);
  metas_.resize(count);
  ids_.resize(count);
  history_items_.resize(count);
  std::erase_if(first_by_id_, [&](const auto& item) { return item.second >= count; });
}

void CardList::clear() { *this = CardList{}; }

void CardList::retain(const std::vector<bool>& keep) {
  retain_by_mask(entries_, keep);
  retain_by_mask(metas_, keep);
  retain_by_mask(ids_, keep);
  retain_by_mask(history_items_, keep);
  reindex();
}

void CardList::move_newest_to(std::size_t position) {
  if (position + 1 >= entries_.size()) return;
  rotate_newest_to(entries_, position);
  rotate_newest_to(metas_, position);
  rotate_newest_to(ids_, position);
  rotate_newest_to(history_items_, position);
  reindex();
}

void CardList::reindex() {
  first_by_id_.clear();
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i]) first_by_id_.emplace(*ids_[i], i);
  }
}

std::vector<std::string> CardList::check() const {
  std::vector<std::string> broken;
  const std::size_t n = entries_.size();
  if (metas_.size() != n || ids_.size() != n || history_items_.size() != n) {
    broken.push_back(fmt::format("parallel lists differ: cards {} metas {} ids {} extras {}", n, metas_.size(),
                                 ids_.size(), history_items_.size()));
  }
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    if (!ids_[i]) continue;
    const auto it = first_by_id_.find(*ids_[i]);
    if (it == first_by_id_.end()) {
      broken.push_back(fmt::format("card {} has an id missing from card_index_by_id", i));
    } else if (it->second >= n || it->second > i || ids_[it->second] != ids_[i]) {
      // An id carried by several cards maps to the first of them.
      broken.push_back(fmt::format("card_index_by_id maps card {}'s id to {}", i, it->second));
    }
  }
  for (const auto& [id, pos] : first_by_id_) {
    if (pos >= ids_.size() || ids_[pos] != id) {
      broken.push_back(fmt::format("card_index_by_id holds {} at {}, which is not that card's id", id.to_string(), pos));
    }
  }
  return broken;
}

}  // namespace ow::cli::tui
