// The render state of text that is still streaming, per item, width and mode, and for each
// prompt whether its streamed text has crossed the limits above which it is shown as plain
// text. Owned by the render loop and used from its thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/ids/uuid_ids.hpp"

namespace ow::tui_text {

// Which prompt a render record belongs to: its `prompt_id` member unless the caller says.
struct PromptIdMember {
  template <class D>
  const core::PromptId& operator()(const D& data) const noexcept {
    return data.prompt_id;
  }
};

// K: a key with a `width` (16 bits) and a `plain_mode` flag among its fields, all of which
// take part in equality and `Hash`. D: the caller's render record.
template <class K, class D, class PromptOf = PromptIdMember, class Hash = std::hash<K>>
class InFlightWrapCache {
 public:
  // A copy of the record under `key`.
  std::optional<D> entry(const K& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Stores `data` under `key` after dropping the same item's records at other widths in the
  // same mode: an item keeps render state for one width at a time in each mode.
  void insert(const K& key, D data) {
    std::erase_if(entries_, [&](const auto& entry) {
      if (entry.first.width == key.width) return false;
      K other = entry.first;
      other.width = key.width;
      return other == key;
    });
    entries_.insert_or_assign(key, std::move(data));
  }

  // For a plain-mode key, removes and returns the record made under the same key before the
  // switch to plain mode; for any other key, nothing.
  std::optional<D> take_pre_plain_mode_entry(const K& key) {
    if (!key.plain_mode) return std::nullopt;
    K before = key;
    before.plain_mode = false;
    auto node = entries_.extract(before);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  // Records that the prompt's streamed text crossed the markdown limits, when it did; the
  // generation then stays 1, whatever later calls say, until `purge_prompt`.
  std::uint32_t note_markdown_threshold(const core::PromptId& prompt, bool crossed) {
    if (crossed) {
      std::uint32_t& generation = markdown_generations_[prompt];
      if (generation == 0) generation = 1;
    }
    return markdown_threshold_generation(prompt);
  }

  // 0 when nothing is recorded for the prompt.
  std::uint32_t markdown_threshold_generation(const core::PromptId& prompt) const {
    const auto it = markdown_generations_.find(prompt);
    return it == markdown_generations_.end() ? 0 : it->second;
  }

  // Forgets a finished prompt: its records and its generation.
  void purge_prompt(const core::PromptId& prompt) {
    std::erase_if(entries_, [&](const auto& entry) { return PromptOf{}(entry.second) == prompt; });
    markdown_generations_.erase(prompt);
  }

  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<K, D, Hash> entries_;
  std::unordered_map<core::PromptId, std::uint32_t> markdown_generations_;
};

}  // namespace ow::tui_text
