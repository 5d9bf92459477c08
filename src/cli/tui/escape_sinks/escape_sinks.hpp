// Escapes that are not cells: window titles and program status go through a sink; the gate
// queues them while the render loop owns the screen and writes them between frames, so they
// never land inside a frame's synchronized update.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tui_kit/backend.hpp"
#include "tui_kit/escape.hpp"

namespace ow::cli::tui {

class TerminalEscapeSink {
 public:
  virtual ~TerminalEscapeSink() = default;
  virtual ::ow::tui::IoResult<void> emit_escape(std::string_view bytes) = 0;
};

// What the render loop flushes at every frame boundary.
class FrameBoundarySink {
 public:
  virtual ~FrameBoundarySink() = default;
  virtual void set_active(bool active) = 0;
  virtual ::ow::tui::IoResult<void> flush_pending() = 0;
};

// Treats the bytes as a window title: refused whole when it holds a control byte or C1, wrapped
// for tmux or GNU screen as the environment says (read on every call), written to `fd`.
class ProductionTerminalEscapeSink final : public TerminalEscapeSink {
 public:
  explicit ProductionTerminalEscapeSink(int fd = 2) : fd_(fd) {}
  ::ow::tui::IoResult<void> emit_escape(std::string_view title) override;

 private:
  int fd_;
};

class GatedTerminalEscapeSink final : public TerminalEscapeSink, public FrameBoundarySink {
 public:
  GatedTerminalEscapeSink(bool enabled, std::shared_ptr<TerminalEscapeSink> inner);

  void set_active(bool active) override;
  // Disabled: dropped. Deferring: queued. Otherwise straight to the inner sink.
  ::ow::tui::IoResult<void> emit_escape(std::string_view bytes) override;
  // Writes the queue in order; on the first error that string goes back to the front and the
  // rest stay queued for the next boundary.
  ::ow::tui::IoResult<void> flush_pending() override;

  std::size_t pending_count() const;

 private:
  const bool enabled_;
  std::shared_ptr<TerminalEscapeSink> inner_;
  mutable std::mutex deferring_mutex_;
  bool deferring_ = false;
  mutable std::mutex pending_mutex_;
  std::deque<std::string> pending_;
};

// One BEL and a flush, when enabled.
template <class W>
::ow::tui::IoResult<void> ring_with_writer(bool enabled, W& writer) {
  if (!enabled) return {};
  if (auto written = writer.write(::ow::tui::escape::kBell); !written) return written;
  return writer.flush();
}

}  // namespace ow::cli::tui
