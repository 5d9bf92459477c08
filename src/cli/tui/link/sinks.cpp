#include "cli/tui/link/sinks.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "tui_kit/writer.hpp"

namespace ow::cli::tui {

void FdTerminalBellSink::ring(BellMode mode) {
  if (mode == BellMode::off) return;
  (void)::ow::tui::write_all(fd_, "\a");
}

void RecordingBellSink::ring(BellMode mode) { rings.push_back(mode); }

::ow::tui::IoResult<void> RecordingEscapeSink::emit_escape(std::string_view escape) {
  escapes.emplace_back(escape);
  if (fail) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

void RecordingReporter::report_title(std::string_view title) { titles.emplace_back(title); }

Animation::Step TimedAnimation::tick(rt::Duration elapsed) {
  elapsed_ += elapsed;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed_).count();
  const bool finished = ns > limit_ns_ || ns >= 1'000'000'000;
  return Step{elapsed.count() != 0 || finished, finished};
}

std::uint64_t AnimationScheduler::insert(std::unique_ptr<Animation> animation) {
  const std::uint64_t id = next_id_;
  if (next_id_ < std::numeric_limits<std::uint64_t>::max()) ++next_id_;
  // At the maximum the last identifier is reused: the newest animation replaces the one held there.
  animations_[id] = std::move(animation);
  return id;
}

AnimationContext AnimationScheduler::context() const {
  AnimationContext context;
  context.running.reserve(animations_.size());
  for (const auto& [id, animation] : animations_) {
    context.running.push_back(CardAnimation{animation->target().card_index, animation->style_token()});
  }
  return context;
}

bool AnimationScheduler::tick(rt::Instant now) {
  const rt::Duration elapsed = last_tick_ && now > *last_tick_ ? now - *last_tick_ : rt::Duration{0};
  last_tick_ = now;
  bool due = false;
  for (auto it = animations_.begin(); it != animations_.end();) {
    const Animation::Step step = it->second->tick(elapsed);
    due = due || step.changed;
    it = step.finished ? animations_.erase(it) : std::next(it);
  }
  return due;
}

}  // namespace ow::cli::tui
