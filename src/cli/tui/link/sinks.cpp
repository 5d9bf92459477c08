#include "cli/tui/link/sinks.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace ow::cli::tui {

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

namespace {

constexpr std::array<std::string_view, kTitleFrameCount> kTitleFrames = {
    "⠁", "⠃", "⠇", "⡇", "⣇", "⣧", "⣷", "⣿", "⣾", "⣼", "⣸", "⢸", "⠸", "⠘"};

std::string attention_key(const WindowTitleTransition& t) {
  if (const auto* a = std::get_if<WindowTitleTransition::AwaitingInput>(&t.v)) return "a:" + a->id.uuid().to_string();
  if (const auto* f = std::get_if<WindowTitleTransition::TurnFinished>(&t.v)) return "c:" + f->prompt_id.uuid().to_string();
  return {};
}

}  // namespace

bool apply_title_transition(WindowTitleState& state, const WindowTitleTransition& transition) {
  ++state.changes;
  bool attention = false;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, WindowTitleTransition::Idle>) {
          state.phase = 0;
          state.working = false;
          state.last_attention.clear();
        } else if constexpr (std::is_same_v<T, WindowTitleTransition::Working>) {
          state.phase = 1;
          state.working = true;
        } else if constexpr (std::is_same_v<T, WindowTitleTransition::Failed>) {
          state.phase = 4;
          state.working = false;
          state.failures = t.count;
        } else if constexpr (std::is_same_v<T, WindowTitleTransition::LiveTitle>) {
          state.observe_live_title(t.title, t.applied);
        } else {
          state.phase = std::is_same_v<T, WindowTitleTransition::AwaitingInput> ? 2 : 3;
          state.working = false;
          std::string key = attention_key(transition);
          attention = key != state.last_attention;
          state.last_attention = std::move(key);
        }
      },
      transition.v);
  return attention;
}

std::string window_title_text(const WindowTitleState& state, bool animate) {
  std::string marker;
  switch (state.phase) {
    case 1: marker = animate ? std::string(kTitleFrames[state.frame % kTitleFrameCount]) : "●"; break;
    case 2: marker = "?"; break;
    case 3: marker = "✓"; break;
    case 4: marker = state.failures > 0 ? fmt::format("!{}", state.failures) : "!"; break;
    default: marker = "○"; break;
  }
  const std::string_view title = state.title.empty() ? std::string_view("ostrawind") : std::string_view(state.title);
  return marker + " " + std::string(title);
}

std::string window_title_escape(std::string_view text) {
  std::string out = "\x1b]0;";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls in UTF-8 (U+0080..U+009F) are 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out += "\x07";
  return out;
}

}  // namespace ow::cli::tui
