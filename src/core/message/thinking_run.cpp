#include "core/message/thinking_run.hpp"

namespace ow::core {

void ThinkingRunTracker::on_block_start(std::uint32_t index, ContentBlockKind kind, Instant now) {
  if (!kind.is_reasoning()) return close_open(now);
  if (!open_) open_ = OpenRun{index, now};
}

void ThinkingRunTracker::close_open(Instant now) {
  if (!open_) return;
  OpenRun run = *open_;
  open_.reset();
  auto elapsed = now < run.start ? Instant::duration::zero() : now - run.start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const auto ms = static_cast<std::uint64_t>(ns / 1'000'000'000) * 1000 + static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
  finished_.push_back({run.first_block_index, ms});
}

std::vector<ThinkingRunDuration> ThinkingRunTracker::finish(Instant now) {
  close_open(now);
  std::vector<ThinkingRunDuration> out = std::move(finished_);
  finished_.clear();
  return out;
}

}  // namespace ow::core
