// What the previous frame left for the streaming answer's cards, so the next frame renders only
// the text that arrived since (the in-flight wrap cache's key and record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/tui/state/card_key.hpp"
#include "core/ids/uuid_ids.hpp"
#include "tui_text/code/code.hpp"
#include "tui_text/wrap/cached_body.hpp"
#include "tui_text/wrap/in_flight_cache.hpp"

namespace ow::cli::tui {

struct LiveWrapKey {
  std::uint64_t render_generation = 0;
  CardKey card;
  std::uint16_t width = 0;
  std::uint8_t wrap_flag = 0;
  std::uint8_t expanded = 0;
  std::uint8_t derivation = 0;
  std::uint8_t math = 0;
  bool plain_mode = false;
  friend bool operator==(const LiveWrapKey&, const LiveWrapKey&) = default;
};

struct LiveWrapKeyHash {
  std::size_t operator()(const LiveWrapKey& k) const noexcept {
    std::size_t h = CardKeyHash{}(k.card);
    const auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(k.render_generation);
    mix((std::uint64_t{k.width} << 40) | (std::uint64_t{k.wrap_flag} << 32) | (std::uint64_t{k.expanded} << 24) |
        (std::uint64_t{k.derivation} << 16) | (std::uint64_t{k.math} << 8) | (k.plain_mode ? 1u : 0u));
    return h;
  }
};

// The fence the text ended inside: where its content starts, its language and the
// highlighting state of that content so far.
struct LiveFence {
  std::size_t content_start = 0;
  std::optional<std::string> language;
  std::optional<tui_text::CodeHighlightCache> highlight;
  std::size_t body_rows_before = 0;  // rows of the body before the fence content
};

struct LiveWrapEntry {
  core::PromptId prompt_id;  // the in-flight message's identifier
  std::string content;
  std::size_t stable_prefix = 0;
  std::size_t setext_end = 0;
  bool plain_mode = false;
  std::size_t line_count = 0;
  std::optional<LiveFence> fence;
  std::shared_ptr<const tui_text::CachedBody> body;
};

using LiveWrapCacheType = tui_text::InFlightWrapCache<LiveWrapKey, LiveWrapEntry, tui_text::PromptIdMember, LiveWrapKeyHash>;

}  // namespace ow::cli::tui
