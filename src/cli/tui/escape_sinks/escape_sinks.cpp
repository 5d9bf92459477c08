#include "cli/tui/escape_sinks/escape_sinks.hpp"

#include "tui_kit/writer.hpp"

namespace ow::cli::tui {

::ow::tui::IoResult<void> ProductionTerminalEscapeSink::emit_escape(std::string_view title) {
  auto sequence = ::ow::tui::escape::window_title(title, ::ow::tui::escape::passthrough_from_environment());
  if (!sequence) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return ::ow::tui::write_all(fd_, *sequence);
}

GatedTerminalEscapeSink::GatedTerminalEscapeSink(bool enabled, std::shared_ptr<TerminalEscapeSink> inner)
    : enabled_(enabled), inner_(std::move(inner)) {}

void GatedTerminalEscapeSink::set_active(bool active) {
  std::lock_guard lock(deferring_mutex_);
  deferring_ = active;
}

::ow::tui::IoResult<void> GatedTerminalEscapeSink::emit_escape(std::string_view bytes) {
  if (!enabled_) return {};
  bool deferring;
  {
    std::lock_guard lock(deferring_mutex_);
    deferring = deferring_;
  }
  if (!deferring) return inner_->emit_escape(bytes);
  std::lock_guard lock(pending_mutex_);
  pending_.emplace_back(bytes);
  return {};
}

::ow::tui::IoResult<void> GatedTerminalEscapeSink::flush_pending() {
  for (;;) {
    std::string next;
    {
      std::lock_guard lock(pending_mutex_);
      if (pending_.empty()) return {};
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    if (auto written = inner_->emit_escape(next); !written) {
      std::lock_guard lock(pending_mutex_);
      pending_.push_front(std::move(next));
      return written;
    }
  }
}

std::size_t GatedTerminalEscapeSink::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

}  // namespace ow::cli::tui
