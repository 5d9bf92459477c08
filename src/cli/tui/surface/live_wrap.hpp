// The streaming answer wrapped incrementally: the rows of the text that did not change are
// reused, only the new tail is rendered, and a message that grows past the markdown limits is
// shown plain for the rest of its life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tui/surface/surface_types.hpp"
#include "tui_text/wrap/cached_body.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui {

// The blocks' plain text in the range (all blocks without one), each followed by a line feed.
std::string in_flight_text(const InFlightTurn& message, std::optional<std::pair<std::uint32_t, std::uint32_t>> range);
bool exceeds_markdown_limits(std::string_view text) noexcept;
std::size_t count_newlines(std::string_view text) noexcept;
// Whether a blank row goes between two pieces rendered apart (see the definition).
bool needs_blank_separator(std::string_view earlier, std::string_view later, bool enabled, bool earlier_rendered_rows);
tui_text::CachedBody join_wrapped_bodies(const tui_text::CachedBody& earlier, std::size_t earlier_rows,
                                         const tui_text::CachedBody& later, std::size_t blank_rows);

// The reasoning blocks' signature "label:length:text;" of a thinking slot.
std::string reasoning_signature(const InFlightTurn& message, const CardSlot& slot);

struct LiveWrapRequest {
  const CardSlot* slot = nullptr;
  std::uint16_t width = 0;
  std::uint8_t wrap_flag = 0;
  const tui_theme::Theme* theme = nullptr;
  const ConversationView* view = nullptr;
  bool math = false;
  std::uint8_t derivation = 0;
};

// Nothing when the view has no in-flight message.
std::optional<std::shared_ptr<const tui_text::CachedBody>> wrap_live_response(const LiveWrapRequest& request,
                                                                             AppState& state);

// Bytes handed to the markdown renderers by the live wrapper on this thread, for tests and
// benchmarks; full re-wraps count the whole content.
std::uint64_t live_rendered_bytes() noexcept;

}  // namespace ow::cli::tui
