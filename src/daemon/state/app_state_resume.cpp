// AppState as a session resume sees it: the history, session state, usage window and
// notification queue it installs.
#include "base/log/log.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::state {

void AppState::install_restored_history(history::HistoryLog messages) {
  const std::size_t count = messages.size();
  session.session_history.messages->with([&](history::HistoryLog& h) {
    h = std::move(messages);
    resume.history_generation.fetch_add(1);
  });
  OW_LOG_INFO("ostrawind_daemon::foreground::history_restore", "loaded history from disk", {"session_id", session_id().as_str()},
              {"messages", count});
}

void AppState::seed_next_pasted_image_label_from_history() {
  // The history lock is released before the counter's is taken.
  const std::uint64_t next = session.session_history.messages->with(
      [](const history::HistoryLog& h) { return session_resume::parse_pasted_image_label(h.decoded_messages()); });
  resume.next_pasted_image_label.set(next);
}

core::DurableSessionState AppState::session_state() const { return session.session_state.get(); }

void AppState::replace_session_state(core::DurableSessionState state) { session.session_state.set(std::move(state)); }

void AppState::install_usage_window(std::vector<usage::TurnUsageRecordV1> window) {
  const std::size_t skip = window.size() > kTurnUsageRingCapacity ? window.size() - kTurnUsageRingCapacity : 0;
  session.turn_usage_ring.with([&](std::deque<usage::TurnUsageRecordV1>& ring) {
    ring.assign(std::make_move_iterator(window.begin() + static_cast<std::ptrdiff_t>(skip)),
                std::make_move_iterator(window.end()));
  });
}

void AppState::clear_usage_window() {
  session.turn_usage_ring.with([](std::deque<usage::TurnUsageRecordV1>& ring) { ring.clear(); });
}

}  // namespace ow::daemon::state
