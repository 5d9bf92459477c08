#include "cli/tui/surface/turn_status_card.hpp"

#include <fmt/format.h>

#include "base/timestamp.hpp"
#include "cli/tui/surface/duration_text.hpp"
#include "cli/tui/surface/surface_paint.hpp"
#include "cli/tui/surface/tool_call_summary.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "rt/clock.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
using tui_theme::ThemeToken;

namespace {

constexpr std::string_view kSuperseded = "Superseded by queued input";

template <typename Map>
const typename Map::mapped_type* find_in(const Map* map, const core::PromptId& id) {
  if (!map) return nullptr;
  const auto it = map->find(id);
  return it == map->end() ? nullptr : &it->second;
}

// The wall-clock end as RFC 3339 UTC with whole seconds.
std::string wall_clock(const base::Timestamp& t) { return base::format_rfc3339(base::Timestamp{t.seconds, 0}); }

std::string_view outcome_label(const TurnOutcomeRecord& outcome) {
  if (outcome.text == "completed") return "Completed";
  if (outcome.text == "cancelled" || outcome.text == "canceled") return "Canceled";
  if (outcome.text == "errored") return "Errored";
  return "Ended";
}

std::string_view run_label(TurnTimerState state) {
  switch (state) {
    case TurnTimerState::completed: return "Completed in";
    case TurnTimerState::cancelled: return "Canceled after";
    case TurnTimerState::running: return "Running for";
    // A turn cut off without an outcome of its own reads as one that failed.
    default: return "Errored after";
  }
}

// Whole seconds from `from` to `to`, truncated toward zero and never below 0.
std::int64_t whole_seconds(const base::Timestamp& from, const base::Timestamp& to) {
  const std::int64_t nanos = (to.seconds - from.seconds) * 1'000'000'000 +
                             (static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos));
  return std::max<std::int64_t>(0, nanos / 1'000'000'000);
}

std::uint8_t provider_phase(std::string_view phase) {
  if (phase == "awaiting_first_response") return 0;
  if (phase == "streaming") return 1;
  return 2;
}

}  // namespace

std::string format_turn_elapsed(rt::Duration elapsed) {
  const auto nanos = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  return format_duration_seconds(nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000));
}

TurnStatusLine turn_status_line(const ConversationView& view, const core::PromptId& turn, std::size_t width) {
  const rt::Instant now = view.now.value_or(rt::current_clock().now());
  const auto utc_now = [&] { return view.utc_now.value_or(base::now_utc()); };
  const TurnOutcomeRecord* outcome = find_in(view.turn_outcomes, turn);
  const TurnTimer* status = find_in(view.turn_statuses, turn);
  const auto at_suffix = [&] { return outcome ? " at " + wall_clock(outcome->timestamp) : std::string(); };

  if (!status) {
    if (!outcome) return {};
    if (outcome->id) return {std::string(kSuperseded)};
    return {fmt::format("{} at {}", outcome_label(*outcome), wall_clock(outcome->timestamp))};
  }
  const std::string elapsed = format_turn_elapsed(status->ended_at.value_or(now) - status->started_at);

  if (status->state == TurnTimerState::cancelled) {
    if (const RetiredProviderWait* wait = find_in(view.canceled_retry_waits, turn)) {
      return {fmt::format("Canceled while waiting to retry (attempt {}/{}) after {}s — Canceled after {}{}", wait->attempt,
                          wait->max_attempts, wait->waited_ms / 1000, elapsed, at_suffix())};
    }
  }

  if (!status->ended_at) {
    if (const BackoffWait* wait = find_in(view.backoff_waits, turn)) {
      const std::uint64_t remaining =
          wait->deadline > now
              ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait->deadline - now).count())
              : 0;
      const std::string attempt = fmt::format("(attempt {}/{})", wait->attempt, wait->max_attempts);
      std::optional<std::string> reason;
      if (const std::string* summary = find_in(view.backoff_error_summaries, turn); summary && !summary->empty()) {
        std::string collapsed = tui_text::sanitize(collapse_whitespace(*summary));
        if (!collapsed.empty()) reason = std::move(collapsed);
      }
      TurnStatusLine line;
      if (wait->error_class != 0) {
        std::string subject = reason.value_or("");
        if (subject.empty()) {
          const std::string* type = find_in(view.backoff_error_types, turn);
          subject = type && !type->empty() ? tui_text::sanitize(*type) : std::string("unknown");
        }
        line.text = remaining > 0 ? fmt::format("Waiting {} before retry {} — {}", format_elapsed_ms(remaining), attempt, subject)
                                  : fmt::format("Retrying now… {} — {}", attempt, subject);
      } else {
        line.text = remaining > 0 ? fmt::format("Rate-limited — retrying in {} {}", format_elapsed_ms(remaining), attempt)
                                  : fmt::format("Rate-limited — retrying now… {}", attempt);
        if (reason) line.text += " — " + *reason;
        line.token = ThemeToken::warning;
      }
      if (reason) line.text = truncate_with_ellipsis(line.text, width);
      return line;
    }
    if (view.main_provider_wait && *view.main_provider_wait) {
      const core::MainProviderWaitSnapshot& wait = **view.main_provider_wait;
      const std::uint8_t phase = provider_phase(wait.phase);
      if (phase <= 1 && (!wait.prompt_id || *wait.prompt_id == turn)) {
        if (phase == 0) {
          const std::optional<base::Timestamp> since =
              wait.first_turn_started_at ? wait.first_turn_started_at : wait.last_activity_at;
          return {fmt::format("waiting for first response ({}s)", since ? whole_seconds(*since, utc_now()) : 0)};
        }
        return {fmt::format("streaming · last activity {}s ago",
                            wait.last_activity_at ? whole_seconds(*wait.last_activity_at, utc_now()) : 0)};
      }
    }
  }

  if (status->state == TurnTimerState::superseded) return {std::string(kSuperseded)};
  if (status->state == TurnTimerState::running) return {fmt::format("Running for {}", elapsed)};
  return {fmt::format("{} {}{}", run_label(status->state), elapsed, at_suffix())};
}

CardLifecycle AgentTurnStatusCard::lifecycle(const CardRenderContext& context) const {
  const TurnTimer* status = context.view ? find_in(context.view->turn_statuses, turn_) : nullptr;
  return status && !status->ended_at ? CardLifecycle::InProgress : CardLifecycle::Succeeded;
}

void AgentTurnStatusCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0 || !context.view) return;
  static const tui_theme::Theme fallback{};
  const tui_theme::Theme& theme = context.theme ? *context.theme : fallback;
  TurnStatusLine line = turn_status_line(*context.view, turn_, area.width);
  tk::Paragraph paragraph;
  paragraph.style = context.base_style;
  paragraph.text.lines.push_back(tk::Line{{tk::Span{std::move(line.text), theme.to_style(line.token)}}, {}, {}});
  paragraph.render(tk::Rect{area.x, area.y, area.width, 1}, buffer);
}

}  // namespace ow::cli::tui
