// The terminal window's title as the interface keeps it: an indicator (idle, working with an
// animated bar, waiting for input, finished, failed) and the session title after it, with the
// transitions the reducers ask for and the bell each asks for once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/uuid.hpp"
#include "core/ids/uuid_ids.hpp"

namespace ow::cli::tui {

// A transition of the session's window title; the render loop applies it.
struct WindowTitleTransition {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Working {
    friend bool operator==(const Working&, const Working&) = default;
  };
  struct AwaitingInput {
    core::InterrogativeId id;
    friend bool operator==(const AwaitingInput&, const AwaitingInput&) = default;
  };
  struct TurnFinished {
    core::PromptId prompt_id;
    friend bool operator==(const TurnFinished&, const TurnFinished&) = default;
  };
  struct Failed {
    std::uint64_t value = 0;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct LiveTitle {
    std::string title;
    bool applied = false;
    friend bool operator==(const LiveTitle&, const LiveTitle&) = default;
  };
  std::variant<Idle, Working, AwaitingInput, TurnFinished, Failed, LiveTitle> v;
  friend bool operator==(const WindowTitleTransition&, const WindowTitleTransition&) = default;
};

// The bar of the working indicator: up to a full block and back down.
inline constexpr std::size_t kTitleFrameCount = 14;

struct WindowTitleState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Working {
    std::uint64_t frame = 0;
    friend bool operator==(const Working&, const Working&) = default;
  };
  struct AwaitingInput {
    base::Uuid id;
    friend bool operator==(const AwaitingInput&, const AwaitingInput&) = default;
  };
  struct TurnFinished {
    base::Uuid id;
    friend bool operator==(const TurnFinished&, const TurnFinished&) = default;
  };
  struct Failed {
    std::uint64_t value = 0;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  using Indicator = std::variant<Idle, Working, AwaitingInput, TurnFinished, Failed>;
  // The event the bell last rang for: true for awaited input, false for a finished turn.
  using Notice = std::pair<bool, base::Uuid>;

  std::string title = "ostrawind";
  Indicator indicator;
  std::uint64_t generation = 0;
  bool applied = true;  // kept with each live title; not part of the text
  std::optional<Notice> last_notified;
  std::uint8_t subtick = 0;  // animation ticks since the bar last moved, 0..2

  // The application state's starting value: no title is shown until the daemon reports one.
  static WindowTitleState unapplied();

  // True when the bell should ring: awaited input or a finished turn not yet rung for.
  bool apply_transition(const WindowTitleTransition& transition);
  // Replaces the title; true when it is now shown (applied and not empty).
  bool observe_live_title(std::string live_title, bool title_applied);
  // The indicator glyph, a blank and the title; `animate` draws the working bar.
  std::string text(bool animate) const;
  bool working() const noexcept { return std::holds_alternative<Working>(indicator); }
  // One animation tick: true when the bar moved to its next glyph.
  bool advance_tick();
  friend bool operator==(const WindowTitleState&, const WindowTitleState&) = default;
};

}  // namespace ow::cli::tui
