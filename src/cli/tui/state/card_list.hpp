// The conversation's cards in display order, each with what it carries beside its entry: the
// facet and model it was made under, the prompt that owns it and the daemon history item it
// came from. Every operation keeps the four lists one length, and the id lookup names the
// first card of each id; `check` says what holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "cli/tui/state/conversation_entry.hpp"

namespace ow::cli::tui {

using CardId = base::Uuid;

// The facet and model in force when a card was made.
struct CardMeta {
  std::optional<std::string> facet;
  std::optional<std::string> model;
  friend bool operator==(const CardMeta&, const CardMeta&) = default;
};

// Where a card came from in the daemon's history.
struct HistoryItemIdentity {
  std::string item_id;
  std::uint64_t index = 0;
  friend bool operator==(const HistoryItemIdentity&, const HistoryItemIdentity&) = default;
};

class CardList {
 public:
  using const_iterator = std::vector<ConversationEntry>::const_iterator;
  using iterator = std::vector<ConversationEntry>::iterator;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // An entry's content may change in place; what it carries beside changes through the setters.
  ConversationEntry& operator[](std::size_t index) { return entries_[index]; }
  const ConversationEntry& operator[](std::size_t index) const { return entries_[index]; }
  ConversationEntry& at(std::size_t index) { return entries_.at(index); }
  const ConversationEntry& at(std::size_t index) const { return entries_.at(index); }
  ConversationEntry& back() { return entries_.back(); }
  const ConversationEntry& back() const { return entries_.back(); }
  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  auto rbegin() noexcept { return entries_.rbegin(); }
  auto rend() noexcept { return entries_.rend(); }
  auto rbegin() const noexcept { return entries_.rbegin(); }
  auto rend() const noexcept { return entries_.rend(); }

  // The lists, each as long as the cards.
  const std::vector<ConversationEntry>& entries() const noexcept { return entries_; }
  const std::vector<CardMeta>& metas() const noexcept { return metas_; }
  const std::vector<std::optional<CardId>>& ids() const noexcept { return ids_; }
  const std::vector<std::optional<HistoryItemIdentity>>& history_items() const noexcept { return history_items_; }
  // Each id carried by a card, with the position of the first card carrying it.
  const std::map<CardId, std::size_t>& index_by_id() const noexcept { return first_by_id_; }

  const CardMeta& meta(std::size_t index) const { return metas_[index]; }
  const std::optional<CardId>& id(std::size_t index) const { return ids_[index]; }
  const std::optional<HistoryItemIdentity>& history_item(std::size_t index) const { return history_items_[index]; }
  // The first card carrying `id`.
  std::optional<std::size_t> find(const CardId& id) const;
  // The card's id when it is the first card carrying it (a prompt's own card), else none.
  std::optional<CardId> first_card_id(std::size_t index) const;
  bool contains(const CardId& id) const { return first_by_id_.contains(id); }

  void push(ConversationEntry entry, CardMeta meta, std::optional<CardId> id,
            std::optional<HistoryItemIdentity> history_item = std::nullopt);
  void set_meta(std::size_t index, CardMeta meta);
  void set_id(std::size_t index, const CardId& id);
  void set_history_item(std::size_t index, HistoryItemIdentity item);

  // Keeps the first `count` cards.
  void truncate(std::size_t count);
  void clear();
  // Keeps the cards whose `keep` is true; a mask shorter than the list keeps the cards past it.
  void retain(const std::vector<bool>& keep);
  // Moves the newest card to `position`, the cards from there on one down.
  void move_newest_to(std::size_t position);

  // Empty when the lists agree, else one line per disagreement.
  std::vector<std::string> check() const;

  friend bool operator==(const CardList&, const CardList&) = default;

 private:
  friend struct CardListTestAccess;  // lets the invariant tests break the lists on purpose
  void reindex();

  std::vector<ConversationEntry> entries_;
  std::vector<CardMeta> metas_;
  std::vector<std::optional<CardId>> ids_;
  std::vector<std::optional<HistoryItemIdentity>> history_items_;
  std::map<CardId, std::size_t> first_by_id_;
};

}  // namespace ow::cli::tui
