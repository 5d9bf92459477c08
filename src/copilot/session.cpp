#include "copilot/session.hpp"

#include "base/log/log.hpp"
#include "copilot/boundary.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

#include <boost/json.hpp>

namespace ow::copilot {

namespace {
constexpr std::string_view kSessionLogTarget = "ostrawind_copilot::client";
rt::Task<void> teardown_dropped(std::shared_ptr<SessionShared> shared);
}  // namespace

std::string CopilotSessionState::debug() const {
  struct Visit {
    std::string operator()(const Ready&) const { return "Ready"; }
    std::string operator()(const AwaitingRetry&) const { return "AwaitingRetry"; }
    std::string operator()(const NeedsReset& n) const { return "NeedsReset(\"" + n.reason + "\")"; }
    std::string operator()(const Deleted&) const { return "Deleted"; }
  };
  return std::visit(Visit{}, v);
}

SessionShared::SessionShared(std::string id, std::shared_ptr<ToolBridge> bridge, std::shared_ptr<SessionCore> live, std::uint64_t serial,
                             std::pair<rt::watch::Sender<std::optional<TeardownReport>>, TeardownWatch> teardown)
    : session_id(std::move(id)),
      tool_bridge(std::move(bridge)),
      teardown_tx(std::move(teardown.first)),
      teardown_rx(std::move(teardown.second)),
      session_serial(serial),
      core(std::move(live)) {}

std::shared_ptr<SessionCore> SessionShared::take_core() {
  std::lock_guard lock(core_mutex);
  return std::exchange(core, nullptr);
}

std::shared_ptr<SessionCore> SessionShared::live_core() {
  std::lock_guard lock(core_mutex);
  return core;
}

void SessionShared::set_state(CopilotSessionState next) {
  std::lock_guard lock(state_mutex);
  state = std::move(next);
}

void SessionShared::append_event(LogEntry entry) {
  std::lock_guard lock(log_mutex);
  log.entries.push_back(std::move(entry));
}

CopilotSession::~CopilotSession() {
  if (!armed_ || !shared_) return;
  std::shared_ptr<SessionShared> shared = shared_;
  TeardownWatch watch = shared->teardown_rx;
  const std::uint64_t serial = shared->session_serial;
  std::shared_ptr<ClientTeardownLinks> links = shared->client_links;
  if (rt::Runtime::current()) {
    if (links) links->add_pending(PendingTeardown{serial, std::move(watch)});
    auto tearing = rt::spawn(teardown_dropped(std::move(shared)), "copilot-session-teardown");
    (void)tearing;  // detached: its results are the watch report and the client's lists
    return;
  }
  OW_LOG_WARN(kSessionLogTarget, std::string(kNoRuntimeAtDrop), {"session_id", shared->session_id});
  if (links) links->add_failure("dropped session " + shared->session_id + " teardown failed: " + std::string(kNoRuntimeAtDrop));
  const std::string text(kNoRuntimeAtDrop);
  shared->teardown_tx.send_replace(TeardownReport{AttemptRecord{}, text, text, text});
}

rt::Task<std::expected<void, CopilotError>> CopilotSession::teardown(CopilotSession session) {
  auto tearing = teardown_session(session.shared_);
  auto done = co_await std::move(tearing);
  session.armed_ = false;
  co_return done;
}

CopilotSessionState CopilotSession::state() const {
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state;
}

bool CopilotSession::orchestrated() const {
  auto core = shared_->live_core();
  return core && core->orchestrated;
}

std::vector<LogEntry> CopilotSession::log_entries() const {
  std::lock_guard lock(shared_->log_mutex);
  return shared_->log.entries;
}

}  // namespace ow::copilot

namespace ow::copilot {
namespace {

std::string teardown_params(const std::string& session_id) {
  return boost::json::serialize(boost::json::object{{"sessionId", session_id}});
}

rt::Task<std::optional<std::string>> session_request(std::shared_ptr<SessionCore> core, std::string method) {
  auto sending = core->transport->send(std::move(method), teardown_params(core->session_id));
  auto answer = co_await std::move(sending);
  if (!answer) co_return answer.error().display();
  co_return std::nullopt;
}

}  // namespace

rt::Task<std::expected<void, CopilotError>> teardown_session(std::shared_ptr<SessionShared> shared) {
  auto locking = shared->step_lock->lock();
  auto step = co_await std::move(locking);
  std::shared_ptr<SessionCore> core = shared->take_core();
  if (!core) co_return std::expected<void, CopilotError>();
  // No tool call outlives its session: each waiting call hears the host cancelled it.
  if (shared->tool_bridge) shared->tool_bridge->cancel_all();
  std::optional<std::optional<std::string>> abandoned;
  {
    std::lock_guard lock(shared->abort_mutex);
    abandoned = std::exchange(shared->abort_outcome, std::nullopt);
  }
  std::optional<AttemptRecord> last;
  {
    std::lock_guard lock(shared->attempt_mutex);
    last = std::exchange(shared->last_attempt, std::nullopt);
  }
  TeardownReport report;
  if (abandoned) {
    report.abort = *abandoned;
  } else {
    auto aborting = session_request(core, "session.abort");
    report.abort = co_await std::move(aborting);
  }
  auto detaching = session_request(core, "session.detach");
  report.disconnect = co_await std::move(detaching);
  auto deleting = session_request(core, "session.delete");
  report.delete_session = co_await std::move(deleting);
  AttemptRecord taken = shared->boundary ? shared->boundary->take_attempt(shared->session_id) : AttemptRecord{};
  report.attempt = last && taken.traces.empty() ? std::move(*last) : std::move(taken);
  const std::pair<const std::optional<std::string>*, std::string_view> steps[] = {
      {&report.abort, "Copilot session abort failed during teardown"},
      {&report.disconnect, "Copilot session disconnect failed during teardown"},
      {&report.delete_session, "Copilot session delete failed during teardown"},
  };
  for (const auto& [failed, message] : steps)
    if (*failed) OW_LOG_WARN(kSessionLogTarget, std::string(message), {"session_id", shared->session_id}, {"error", **failed});
  shared->set_state({CopilotSessionState::Deleted{}});
  if (shared->client_links && shared->client_links->unsubscribe) shared->client_links->unsubscribe(shared->session_id);
  shared->teardown_tx.send_replace(report);
  if (auto message = report.ensure_clean()) co_return std::unexpected(CopilotError::sdk(*message));
  co_return std::expected<void, CopilotError>();
}

namespace {

// A dropped session's teardown; a failure it still owns (no CLI stop took its entry) is recorded
// with the client.
rt::Task<void> teardown_dropped(std::shared_ptr<SessionShared> shared) {
  auto tearing = teardown_session(shared);
  auto done = co_await std::move(tearing);
  std::shared_ptr<ClientTeardownLinks> links = shared->client_links;
  if (!links) co_return;
  const bool still_pending = links->remove_pending(shared->session_serial);
  if (!done && still_pending) links->add_failure("dropped session " + shared->session_id + " teardown failed: " + done.error().display());
}

rt::Task<void> pump_events(std::shared_ptr<SessionShared> shared, rt::mpsc::Receiver<std::string> events) {
  while (true) {
    auto receiving = events.recv();
    auto text = co_await std::move(receiving);
    if (!text) break;
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(*text, error);
    boost::json::object* object = error ? nullptr : parsed.if_object();
    if (!object) continue;
    SessionEvent event;
    if (const auto* id = object->if_contains("id"); id && id->is_string()) event.id = id->as_string();
    if (const auto* type = object->if_contains("type"); type && type->is_string()) event.type = type->as_string();
    const auto* ephemeral = object->if_contains("ephemeral");
    event.ephemeral = ephemeral && ephemeral->is_bool() && ephemeral->as_bool();
    if (auto* data = object->if_contains("data")) event.data = std::move(*data);
    shared->append_event(LogEntry{event.id, event.type, !event.ephemeral});
    std::lock_guard lock(shared->sink_mutex);
    if (shared->sink && !shared->sink->send(std::move(event))) shared->sink.reset();
  }
  std::lock_guard lock(shared->sink_mutex);
  shared->events_ended = true;
  shared->sink.reset();  // a running step sees its events end
}

}  // namespace

void spawn_event_pump(std::shared_ptr<SessionShared> shared, rt::mpsc::Receiver<std::string> events) {
  auto pump = rt::spawn(pump_events(std::move(shared), std::move(events)), "copilot-session-events");
  (void)pump;  // detached: it ends with the session's subscription
}

}  // namespace ow::copilot
