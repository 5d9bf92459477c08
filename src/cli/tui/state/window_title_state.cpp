#include "cli/tui/state/window_title_state.hpp"

#include <array>
#include <string_view>

namespace ow::cli::tui {

namespace {

constexpr std::array<std::string_view, kTitleFrameCount> kBar = {
    "\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587",
    "\u2588", "\u2587", "\u2586", "\u2585", "\u2584", "\u2583", "\u2582"};

}  // namespace

WindowTitleState WindowTitleState::unapplied() {
  WindowTitleState state;
  state.applied = false;
  return state;
}

bool WindowTitleState::apply_transition(const WindowTitleTransition& transition) {
  using T = WindowTitleTransition;
  if (std::holds_alternative<T::Idle>(transition.v)) {
    indicator = Idle{};
    last_notified.reset();
    return false;
  }
  if (std::holds_alternative<T::Working>(transition.v)) {
    indicator = Working{0};
    subtick = 0;
    return false;
  }
  if (const auto* failed = std::get_if<T::Failed>(&transition.v)) {
    indicator = Failed{failed->value};
    return false;
  }
  if (const auto* live = std::get_if<T::LiveTitle>(&transition.v)) {
    observe_live_title(live->title, live->applied);
    return false;
  }
  Notice notice;
  if (const auto* awaiting = std::get_if<T::AwaitingInput>(&transition.v)) {
    indicator = AwaitingInput{awaiting->id.uuid()};
    notice = {true, awaiting->id.uuid()};
  } else {
    const auto& finished = std::get<T::TurnFinished>(transition.v);
    indicator = TurnFinished{finished.prompt_id.uuid()};
    notice = {false, finished.prompt_id.uuid()};
  }
  if (last_notified == notice) return false;
  last_notified = notice;
  return true;
}

bool WindowTitleState::observe_live_title(std::string live_title, bool title_applied) {
  title = std::move(live_title);
  applied = title_applied;
  ++generation;
  return applied && !title.empty();
}

std::string WindowTitleState::text(bool animate) const {
  std::string_view glyph = "\u2588";
  if (const auto* working = std::get_if<Working>(&indicator)) {
    glyph = animate ? kBar[working->frame % kTitleFrameCount] : std::string_view("+");
  } else if (std::holds_alternative<AwaitingInput>(indicator)) {
    glyph = "?";
  } else if (std::holds_alternative<TurnFinished>(indicator)) {
    glyph = "!";
  } else if (std::holds_alternative<Failed>(indicator)) {
    glyph = "X";
  }
  std::string out(glyph);
  out += ' ';
  out += title;
  return out;
}

bool WindowTitleState::advance_tick() {
  auto* working = std::get_if<Working>(&indicator);
  if (working == nullptr) return false;
  subtick = static_cast<std::uint8_t>((subtick + 1) % 3);
  if (subtick != 0) return false;
  working->frame = (working->frame + 1) % kTitleFrameCount;
  return true;
}

}  // namespace ow::cli::tui
