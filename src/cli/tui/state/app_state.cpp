#include "cli/tui/state/app_state.hpp"

#include <fmt/format.h>

#include "cli/tui/state/card_pushes.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {

AppState::AppState() = default;
AppState::AppState(const AppState&) = default;
AppState::AppState(AppState&&) noexcept = default;
AppState& AppState::operator=(const AppState& other) {
  if (this != &other) *this = AppState(other);
  return *this;
}
AppState& AppState::operator=(AppState&&) noexcept = default;
AppState::~AppState() = default;

Flash Flash::lasting(std::string text, FlashLevel level, rt::Instant now) {
  return Flash{std::move(text), now + kLifetime, level};
}

void ExpandedSections::toggle(std::size_t section) {
  if (section < expanded.size()) expanded[section] = !expanded[section];
}
void ExpandedSections::expand(std::size_t section) {
  if (section < expanded.size()) expanded[section] = true;
}

std::size_t BodyCacheKeyHash::operator()(const BodyCacheKey& k) const noexcept {
  std::size_t h = CardKeyHash{}(k.card);
  h ^= std::hash<std::uint64_t>{}(k.fingerprint) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= (std::size_t{k.width} << 8) | k.flags;
  return h;
}

bool is_in_flight_assistant_key(const CardKey& key) {
  return key.tag == CardKeyTag::StreamingRange || key.tag == CardKeyTag::Unanchored;
}

AppState new_demo(rt::Instant now) {
  AppState s;
  s.session_id = core::SessionId::random();
  s.help_footer_cycle_started_at = now;
  s.status_line_cycle_started_at = now;
  s.theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  s.permission_monitor = core::PermissionMonitor{core::PermissionMonitor::Standard{}};
  s.rebuild_card_lookups();
  return s;
}

AppState new_attached(core::SessionId session_id, std::string project_directory, std::string active_model,
                      const core::PermissionMonitorResponse& monitor, rt::Instant now) {
  AppState s = new_demo(now);
  s.session_id = std::move(session_id);
  s.project_cwd = std::move(project_directory);
  s.active_model = std::move(active_model);
  s.session_title = WindowTitleState{};
  s.session_title.applied = false;
  s.cwd.reset();
  s.active_reasoning_effort.reset();
  s.permission_monitor = monitor.monitor;
  return s;
}

std::vector<std::string> AppState::check_invariants() const {
  std::vector<std::string> broken = cards.check();
  const std::size_t n = cards.size();
  std::uint64_t running = 0;
  for (const auto& [id, timer] : turn_timers) {
    if (!timer.ended_at) ++running;
    if ((timer.state == TurnTimerState::running) != !timer.ended_at) {
      broken.push_back(fmt::format("timer of {} has state {} with end {}", id.to_string(), static_cast<int>(timer.state),
                                   timer.ended_at.has_value()));
    }
  }
  const auto expected_running = static_cast<std::uint32_t>(std::min<std::uint64_t>(running, UINT32_MAX));
  if (running_turn_timers != expected_running) {
    broken.push_back(fmt::format("running_turn_timers {} but {} timers run", running_turn_timers, expected_running));
  }
  std::uint64_t bytes = 0;
  for (const auto& [key, body] : viewport.wrapped_body_cache) bytes += body ? body->estimated_bytes() : 0;
  if (viewport.wrapped_body_cache_bytes != bytes) {
    broken.push_back(fmt::format("wrapped_body_cache_bytes {} but bodies hold {}", viewport.wrapped_body_cache_bytes, bytes));
  }
  for (const auto& [pos, d] : thinking_durations) {
    if (pos >= n) broken.push_back(fmt::format("thinking_durations holds position {} of {} cards", pos, n));
  }
  for (const auto& [pos, m] : card_index_marks) {
    if (pos >= n) broken.push_back(fmt::format("card_index_marks holds position {} of {} cards", pos, n));
  }
  for (const auto& item : card_anchored_items) {
    if (item.position > n) broken.push_back(fmt::format("an anchored item holds position {} of {} cards", item.position, n));
  }
  if (stream_error_note && stream_error_note->index >= n) {
    broken.push_back(fmt::format("stream_error_note refers to card {} of {}", stream_error_note->index, n));
  }
  for (const auto& [server, record] : card_lookaside) {
    if (record.index >= n) broken.push_back(fmt::format("MCP note of {} refers to card {} of {}", server, record.index, n));
  }
  if (pending_interrogative.has_value() != interrogative_takeover.has_value()) {
    broken.push_back("an interrogative is shown without a takeover, or a takeover without one");
  }
  if (!pending_interrogative && !queued_interrogatives.empty()) {
    broken.push_back("interrogatives are queued while none is shown");
  }
  if (busy_watchdog && (!current_prompt_id || busy_watchdog->first != *current_prompt_id)) {
    broken.push_back("busy_watchdog is armed for a prompt that is not current");
  }
  return broken;
}

void AppState::record_key_event(std::string description) {
  key_event_log.push_back(std::move(description));
  while (key_event_log.size() > 10) key_event_log.pop_front();
}

}  // namespace ow::cli::tui
