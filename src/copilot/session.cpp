#include "copilot/session.hpp"

#include "rt/task.hpp"

#include <boost/json.hpp>

namespace ow::copilot {

void PermissionGate::allow(std::string tool_name) {
  std::lock_guard lock(mutex_);
  names_.insert(std::move(tool_name));
}

bool PermissionGate::allows(std::string_view tool_name) const {
  std::lock_guard lock(mutex_);
  return names_.find(tool_name) != names_.end();
}

std::vector<std::string> PermissionGate::allowed() const {
  std::lock_guard lock(mutex_);
  return {names_.begin(), names_.end()};
}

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

rt::Task<void> pump_events(std::shared_ptr<SessionShared> shared, rt::mpsc::Receiver<std::string> events) {
  while (true) {
    auto receiving = events.recv();
    auto event = co_await std::move(receiving);
    if (!event) break;
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(*event, error);
    const boost::json::object* object = error ? nullptr : parsed.if_object();
    if (!object) continue;
    LogEntry entry;
    if (const auto* id = object->if_contains("id"); id && id->is_string()) entry.event_id = id->as_string();
    if (const auto* type = object->if_contains("type"); type && type->is_string()) entry.event_type = type->as_string();
    const auto* ephemeral = object->if_contains("ephemeral");
    entry.durable = !(ephemeral && ephemeral->is_bool() && ephemeral->as_bool());
    shared->append_event(std::move(entry));
  }
}

}  // namespace

void spawn_event_pump(std::shared_ptr<SessionShared> shared, rt::mpsc::Receiver<std::string> events) {
  auto pump = rt::spawn(pump_events(std::move(shared), std::move(events)), "copilot-session-events");
  (void)pump;  // detached: it ends with the session's subscription
}

}  // namespace ow::copilot
