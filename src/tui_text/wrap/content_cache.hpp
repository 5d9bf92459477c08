// A least-recently-used cache of wrapped bodies, bounded by entry count and by the bodies'
// estimated bytes. The order of use is a doubly linked list threaded through a slot vector,
// vacant slots are reused last-in first-out, and a hash index finds a key's slot: get, peek
// and insert take constant time apart from hashing, and a hit allocates nothing.
//
// Owned by the render loop and used from its thread only: no locks. Bodies leave as shared
// handles, whose counts are atomic, so a card's own cache and the painter can hold them too.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tui_text/wrap/cached_body.hpp"

namespace ow::tui_text {

// K: a small copyable key with equality and `Hash`. D: a body with `estimated_bytes()`.
template <class K, class D = CachedBody, class Hash = std::hash<K>>
class ContentWrapCache {
 public:
  using Handle = std::shared_ptr<const D>;

  static constexpr std::size_t kDefaultMaxBytes = 33'554'432;
  static constexpr std::size_t kDefaultMaxEntries = 20'000;

  ContentWrapCache() : ContentWrapCache(kDefaultMaxBytes, kDefaultMaxEntries) {}
  static ContentWrapCache with_limits(std::size_t max_bytes, std::size_t max_entries) {
    return ContentWrapCache(max_bytes, max_entries);
  }

  // The body under `key`, now the most recently used; null when absent.
  Handle get(const K& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    touch_slot(it->second);
    return slots_[it->second]->value;
  }

  // The same without changing the order of use.
  Handle peek(const K& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : slots_[it->second]->value;
  }

  // Stores or replaces the body under `key` as the most recently used, then evicts from the
  // least recently used end while over either budget, down to and including this body when
  // it alone is over the byte budget. A null handle is not a body and is ignored.
  void insert(const K& key, Handle value) {
    if (!value) return;
    const std::size_t estimate = value->estimated_bytes();
    if (const auto it = index_.find(key); it != index_.end()) {
      Occupied& slot = *slots_[it->second];
      total_bytes_ = saturating_add(saturating_sub(total_bytes_, slot.value->estimated_bytes()), estimate);
      slot.value = std::move(value);
      touch_slot(it->second);
    } else {
      std::size_t i;
      if (!free_slots_.empty()) {
        i = free_slots_.back();
        free_slots_.pop_back();
      } else {
        i = slots_.size();
        slots_.emplace_back();
      }
      slots_[i].emplace(Occupied{kNone, kNone, key, std::move(value)});
      index_.emplace(key, i);
      total_bytes_ = saturating_add(total_bytes_, estimate);
      attach_tail(i);
    }
    while (head_ != kNone && (total_bytes_ > max_bytes_ || index_.size() > max_entries_)) remove_slot(head_);
  }

  std::size_t size() const noexcept { return index_.size(); }
  std::size_t total_bytes() const noexcept { return total_bytes_; }
  std::size_t max_bytes() const noexcept { return max_bytes_; }
  std::size_t max_entries() const noexcept { return max_entries_; }

  // Least recently used first.
  std::vector<K> keys_by_use() const {
    std::vector<K> out;
    for (std::size_t i = head_; i != kNone; i = slots_[i]->next) out.push_back(slots_[i]->key);
    return out;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Occupied {
    std::size_t prev = kNone;  // toward the least recently used
    std::size_t next = kNone;  // toward the most recently used
    K key;
    Handle value;
  };

  ContentWrapCache(std::size_t max_bytes, std::size_t max_entries) : max_bytes_(max_bytes), max_entries_(max_entries) {}

  static std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
  }
  static std::size_t saturating_sub(std::size_t a, std::size_t b) noexcept { return a > b ? a - b : 0; }

  void detach(std::size_t i) {
    if (!slots_[i]) return;
    const Occupied& slot = *slots_[i];
    if (slot.prev != kNone) {
      slots_[slot.prev]->next = slot.next;
    } else {
      head_ = slot.next;
    }
    if (slot.next != kNone) {
      slots_[slot.next]->prev = slot.prev;
    } else {
      tail_ = slot.prev;
    }
  }

  void attach_tail(std::size_t i) {
    if (tail_ != kNone) {
      slots_[tail_]->next = i;
      slots_[i]->prev = tail_;
    } else {
      head_ = i;
    }
    tail_ = i;
  }

  void touch_slot(std::size_t i) {
    if (i == tail_) return;
    detach(i);
    slots_[i]->prev = kNone;
    slots_[i]->next = kNone;
    attach_tail(i);
  }

  void remove_slot(std::size_t i) {
    if (!slots_[i]) return;
    const std::size_t estimate = slots_[i]->value->estimated_bytes();
    detach(i);
    Occupied slot = std::move(*slots_[i]);
    slots_[i].reset();
    index_.erase(slot.key);
    total_bytes_ = saturating_sub(total_bytes_, estimate);
    free_slots_.push_back(i);
    // The body handle is released as `slot` goes.
  }

  std::size_t head_ = kNone;
  std::size_t tail_ = kNone;
  std::vector<std::optional<Occupied>> slots_;
  std::vector<std::size_t> free_slots_;
  std::unordered_map<K, std::size_t, Hash> index_;
  std::size_t total_bytes_ = 0;
  std::size_t max_bytes_;
  std::size_t max_entries_;
};

}  // namespace ow::tui_text
