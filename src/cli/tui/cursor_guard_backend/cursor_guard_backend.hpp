// Wraps the toolkit's ANSI backend so a frame that changes cells reaches the terminal as one
// synchronized update (mode 2026), with the cursor hidden until it sits at its final place,
// and linked cells wrapped in OSC 8. The link plan slot is shared with the frame drawing on
// the same task; this backend only reads it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "cli/tui/links/links.hpp"
#include "tui_kit/ansi_backend.hpp"
#include "tui_kit/backend.hpp"
#include "tui_kit/escape.hpp"
#include "tui_kit/writer.hpp"

namespace ow::cli::tui {

// Writes the end of a synchronized update and flushes; true only when both succeeded.
template <::ow::tui::Writer W>
bool emit_end_synchronized_update_best_effort(W& writer) noexcept {
  if (!writer.write(::ow::tui::escape::kEndSynchronizedUpdate)) return false;
  return writer.flush().has_value();
}

template <::ow::tui::Writer W>
class CursorGuardBackend final : public ::ow::tui::Backend {
 public:
  using Inner = ::ow::tui::AnsiBackend<W>;
  template <class T>
  using IoResult = ::ow::tui::IoResult<T>;

  explicit CursorGuardBackend(Inner inner, LinkPlanSlot link_plan = nullptr)
      : inner_(std::move(inner)), link_plan_(std::move(link_plan)) {}

  IoResult<void> draw(std::span<const ::ow::tui::CellUpdate> updates) override {
    if (updates.empty()) return {};
    sync_update_open_ = true;
    IoResult<void> drawn = draw_nonempty(updates);
    if (!drawn) close_bracket_best_effort();
    return drawn;
  }

  IoResult<void> hide_cursor() override {
    show_cursor_pending_ = false;
    return guarded(inner_.hide_cursor());
  }

  // Held until the cursor has been moved, so it never shows at the old place.
  IoResult<void> show_cursor() override {
    show_cursor_pending_ = true;
    return {};
  }

  IoResult<::ow::tui::Position> get_cursor_position() override { return inner_.get_cursor_position(); }

  IoResult<void> set_cursor_position(::ow::tui::Position position) override {
    if (IoResult<void> moved = guarded(inner_.set_cursor_position(position)); !moved) return moved;
    if (show_cursor_pending_) {
      if (IoResult<void> shown = guarded(inner_.show_cursor()); !shown) return shown;
      show_cursor_pending_ = false;
    }
    return {};
  }

  IoResult<void> clear() override { return inner_.clear(); }
  IoResult<::ow::tui::Size> size() const override { return inner_.size(); }

  IoResult<void> flush() override {
    if (sync_update_open_) {
      if (IoResult<void> ended = inner_.writer().write(::ow::tui::escape::kEndSynchronizedUpdate); !ended) {
        return ended;
      }
      if (IoResult<void> flushed = inner_.flush(); !flushed) return flushed;
      sync_update_open_ = false;
      return {};
    }
    return inner_.flush();
  }

  // Ends an open synchronized update if the terminal takes it, so an error does not leave the
  // terminal holding back its screen.
  void close_bracket_best_effort() noexcept {
    if (sync_update_open_ && emit_end_synchronized_update_best_effort(inner_.writer())) sync_update_open_ = false;
  }

  bool sync_update_open() const noexcept { return sync_update_open_; }
  bool show_cursor_pending() const noexcept { return show_cursor_pending_; }
  Inner& inner() noexcept { return inner_; }
  const LinkPlanSlot& link_plan() const noexcept { return link_plan_; }

 private:
  IoResult<void> guarded(IoResult<void> result) {
    if (!result) close_bracket_best_effort();
    return result;
  }

  IoResult<void> draw_nonempty(std::span<const ::ow::tui::CellUpdate> updates) {
    W& writer = inner_.writer();
    if (IoResult<void> begun = writer.write(::ow::tui::escape::kBeginSynchronizedUpdate); !begun) return begun;
    if (IoResult<void> hidden = inner_.hide_cursor(); !hidden) return hidden;
    // A show requested before this frame is dropped; the frame's own request follows its cells.
    show_cursor_pending_ = false;
    if (link_plan_ && *link_plan_ && !(*link_plan_)->links.empty()) {
      const FrameLinkEmission plan = **link_plan_;
      for (const LinkSpan& span : segment_link_spans(updates, plan)) {
        const auto cells = updates.subspan(span.start, span.end - span.start);
        if (span.opener) {
          if (IoResult<void> opened = writer.write(*span.opener); !opened) return opened;
          if (IoResult<void> drawn = inner_.draw(cells); !drawn) return drawn;
          if (IoResult<void> closed = writer.write(::ow::tui::escape::kLinkCloser); !closed) return closed;
        } else if (IoResult<void> drawn = inner_.draw(cells); !drawn) {
          return drawn;
        }
      }
      return {};
    }
    return inner_.draw(updates);
  }

  Inner inner_;
  LinkPlanSlot link_plan_;
  bool show_cursor_pending_ = false;
  bool sync_update_open_ = false;
};

}  // namespace ow::cli::tui
