#include "cli/tui/surface/turn_status_card.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using namespace std::chrono_literals;
using tk::NamedColor;
using tui_theme::ThemeToken;

const tui_theme::Theme& footer_theme() {
  static const tui_theme::Theme theme = snapshot_theme(
      {
          {ThemeToken::muted, NamedColor::DarkGray},
          {ThemeToken::warning, NamedColor::Yellow},
      });
  return theme;
}

const rt::Instant kNow = rt::Instant{} + 1000h;
const base::Timestamp kUtcNow{1'767'323'045, 500'000'000};  // 2026-01-02T03:04:05.5Z
const base::Timestamp kEnded{1'767'323'045, 900'000'000};

TurnTimer timer(TurnTimerState state, rt::Duration elapsed, bool ended) {
  TurnTimer t;
  t.started_at = kNow - elapsed;
  if (ended) t.ended_at = kNow;
  t.state = state;
  return t;
}

TurnOutcomeRecord outcome(std::string text, bool superseded = false) {
  TurnOutcomeRecord r;
  r.text = std::move(text);
  r.timestamp = kEnded;
  if (superseded) r.id = prompt(9);
  return r;
}

BackoffWait backoff(rt::Duration remaining, std::uint8_t error_class, std::uint32_t attempt = 2, std::uint32_t max = 5) {
  BackoffWait w;
  w.deadline = kNow + remaining;
  w.attempt = attempt;
  w.max_attempts = max;
  w.error_class = error_class;
  return w;
}

core::MainProviderWaitSnapshot provider_wait(std::string phase, std::optional<core::PromptId> id) {
  core::MainProviderWaitSnapshot w;
  w.phase = std::move(phase);
  w.prompt_id = id;
  return w;
}

struct Case {
  const char* name;
  std::function<void(AppState&)> build;
  std::string line;
  NamedColor colour = NamedColor::DarkGray;
  std::size_t width = 200;
};

std::vector<Case> footer_cases() {
  const core::PromptId p = prompt(1);
  const auto running = [p](AppState& s) { s.turn_timers[p] = timer(TurnTimerState::running, 5s, false); };
  const auto rate_limited = [p, running](rt::Duration remaining) {
    return [=](AppState& s) {
      running(s);
      s.backoff_waits[p] = backoff(remaining, 0);
    };
  };
  return {
      {"nothing known", [](AppState&) {}, ""},
      {"restored, errored", [p](AppState& s) { s.turn_outcomes[p] = outcome("errored"); }, "Errored at 2026-01-02T03:04:05Z"},
      {"restored, completed", [p](AppState& s) { s.turn_outcomes[p] = outcome("completed"); },
       "Completed at 2026-01-02T03:04:05Z"},
      {"restored, canceled", [p](AppState& s) { s.turn_outcomes[p] = outcome("cancelled"); },
       "Canceled at 2026-01-02T03:04:05Z"},
      {"restored, another outcome", [p](AppState& s) { s.turn_outcomes[p] = outcome("paused"); },
       "Ended at 2026-01-02T03:04:05Z"},
      {"restored, superseded", [p](AppState& s) { s.turn_outcomes[p] = outcome("cancelled", true); },
       "Superseded by queued input"},
      {"completed with its outcome",
       [p](AppState& s) {
         s.turn_timers[p] = timer(TurnTimerState::completed, 12'400ms, true);
         s.turn_outcomes[p] = outcome("completed");
       },
       "Completed in 12.40s at 2026-01-02T03:04:05Z"},
      {"canceled", [p](AppState& s) { s.turn_timers[p] = timer(TurnTimerState::cancelled, 3'259ms, true); },
       "Canceled after 3.26s"},
      {"errored", [p](AppState& s) { s.turn_timers[p] = timer(TurnTimerState::failed, 1s, true); }, "Errored after 1.00s"},
      {"superseded", [p](AppState& s) { s.turn_timers[p] = timer(TurnTimerState::superseded, 1s, true); },
       "Superseded by queued input"},
      {"running, never a wall clock",
       [p, running](AppState& s) {
         running(s);
         s.turn_outcomes[p] = outcome("completed");
       },
       "Running for 5.00s"},
      {"canceled while waiting to retry",
       [p](AppState& s) {
         s.turn_timers[p] = timer(TurnTimerState::cancelled, 3'250ms, true);
         s.retired_provider_waits[p] = RetiredProviderWait{2'500, 2, 5};
         s.turn_outcomes[p] = outcome("cancelled");
       },
       "Canceled while waiting to retry (attempt 2/5) after 2s — Canceled after 3.25s at 2026-01-02T03:04:05Z"},
      {"a failure retry waiting",
       [p, running](AppState& s) {
         running(s);
         s.backoff_waits[p] = backoff(999ms, 1, 1, 3);
         s.backoff_error_types[p] = "overloaded";
       },
       "Waiting 999ms before retry (attempt 1/3) — overloaded"},
      {"a failure retry due, nothing known of the error",
       [p, running](AppState& s) {
         running(s);
         s.backoff_waits[p] = backoff(-1s, 1, 1, 3);
       },
       "Retrying now… (attempt 1/3) — unknown"},
      {"a failure retry names its summary",
       [p, running](AppState& s) {
         running(s);
         s.backoff_waits[p] = backoff(1h, 1, 1, 3);
         s.backoff_error_types[p] = "overloaded";
         s.backoff_error_summaries[p] = "busy";
       },
       "Waiting 1h before retry (attempt 1/3) — busy"},
      {"rate-limited 59s", rate_limited(59'999ms), "Rate-limited — retrying in 59s (attempt 2/5)", NamedColor::Yellow},
      {"rate-limited 1m", rate_limited(60s), "Rate-limited — retrying in 1m (attempt 2/5)", NamedColor::Yellow},
      {"rate-limited 1m 1s", rate_limited(61s), "Rate-limited — retrying in 1m 1s (attempt 2/5)", NamedColor::Yellow},
      {"rate-limited 1h", rate_limited(3'600s), "Rate-limited — retrying in 1h (attempt 2/5)", NamedColor::Yellow},
      {"rate-limited 1h 1m", rate_limited(3'660s), "Rate-limited — retrying in 1h 1m (attempt 2/5)", NamedColor::Yellow},
      {"rate-limited now", rate_limited(0s), "Rate-limited — retrying now… (attempt 2/5)", NamedColor::Yellow},
      {"rate-limited with a reason, cut to the width",
       [p, running](AppState& s) {
         running(s);
         s.backoff_waits[p] = backoff(0s, 0);
         s.backoff_error_summaries[p] = "too   many\nrequests";
       },
       "Rate-limited — retrying now… (attempt 2…", NamedColor::Yellow, 40},
      {"waiting for the first response",
       [p, running](AppState& s) {
         running(s);
         core::MainProviderWaitSnapshot w = provider_wait("awaiting_first_response", p);
         w.last_activity_at = base::Timestamp{kUtcNow.seconds - 30, 0};
         w.first_turn_started_at = base::Timestamp{kUtcNow.seconds - 7, 900'000'000};
         s.main_provider_wait = w;
       },
       "waiting for first response (6s)"},
      {"waiting, no times known",
       [running](AppState& s) {
         running(s);
         s.main_provider_wait = provider_wait("awaiting_first_response", std::nullopt);
       },
       "waiting for first response (0s)"},
      {"streaming",
       [running](AppState& s) {
         running(s);
         core::MainProviderWaitSnapshot w = provider_wait("streaming", std::nullopt);
         w.last_activity_at = base::Timestamp{kUtcNow.seconds - 3, 0};
         s.main_provider_wait = w;
       },
       "streaming · last activity 3s ago"},
      {"a provider wait of another prompt is ignored",
       [running](AppState& s) {
         running(s);
         s.main_provider_wait = provider_wait("streaming", prompt(2));
       },
       "Running for 5.00s"},
      {"a later provider phase shows the running time",
       [running](AppState& s) {
         running(s);
         s.main_provider_wait = provider_wait("tool_phase", std::nullopt);
       },
       "Running for 5.00s"},
  };
}

ConversationView frame_view(const AppState& state) {
  ConversationView view = ConversationView::from_app_state(state);
  view.now = kNow;
  view.utc_now = kUtcNow;
  return view;
}

TEST(AgentTurnStatusCard, Lines) {
  for (const Case& k : footer_cases()) {
    AppState state;
    k.build(state);
    const TurnStatusLine line = turn_status_line(frame_view(state), prompt(1), k.width);
    EXPECT_EQ(line.text, k.line) << k.name;
    EXPECT_EQ(footer_theme().to_style(line.token).fg, tk::Color(k.colour)) << k.name;
  }
}

// Every footer drawn at width 40, one row each, in the order of the cases above.
TEST(AgentTurnStatusCard, GoldenFootersAtWidth40) {
  const std::vector<Case> cases = footer_cases();
  tk::Buffer buffer(tk::Rect{0, 0, 40, static_cast<std::uint16_t>(cases.size())});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    AppState state;
    cases[i].build(state);
    const ConversationView view = frame_view(state);
    const AgentTurnStatusCard card(CardKey{}, prompt(1));
    CardRenderContext context;
    context.theme = &footer_theme();
    context.view = &view;
    EXPECT_EQ(card.head_height(), 0);
    EXPECT_EQ(card.body_height(40, 0, context), 1);
    EXPECT_TRUE(card.wrap(40, footer_theme(), 0, context).rows.empty());
    card.render_body({0, static_cast<std::uint16_t>(i), 40, 1}, buffer, context);
  }
  EXPECT_TRUE(tk::testing::matches_snapshot(
      buffer, snapshot("turn_footers_width_40")));
}

TEST(AgentTurnStatusCard, LifecycleFollowsTheTimer) {
  AppState state;
  state.turn_timers[prompt(1)] = timer(TurnTimerState::running, 1s, false);
  state.turn_timers[prompt(2)] = timer(TurnTimerState::completed, 1s, true);
  const ConversationView view = frame_view(state);
  CardRenderContext context;
  context.view = &view;
  EXPECT_EQ(AgentTurnStatusCard(CardKey{}, prompt(1)).lifecycle(context), CardLifecycle::InProgress);
  EXPECT_EQ(AgentTurnStatusCard(CardKey{}, prompt(2)).lifecycle(context), CardLifecycle::Succeeded);
  EXPECT_EQ(AgentTurnStatusCard(CardKey{}, prompt(3)).lifecycle(context), CardLifecycle::Succeeded);
}

}  // namespace
}  // namespace ow::cli::tui
