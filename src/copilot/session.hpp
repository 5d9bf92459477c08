// One Copilot CLI session as the host holds it: the state its step task, event pump and teardown
// share (session id, step lock, core slot, state, log, teardown watch), and the host's side of
// the CLI's tool calls and permission requests. A session offers the CLI only the host tools its
// options declare; the permission gate allows exactly those.
#pragma once

#include "copilot/error.hpp"
#include "copilot/inference.hpp"
#include "copilot/teardown.hpp"
#include "copilot/tool_bridge.hpp"
#include "rt/mpsc.hpp"
#include "rt/mutex.hpp"
#include "rt/watch.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace ow::copilot {

struct CopilotSessionState {
  struct Ready {};
  struct AwaitingRetry {};
  struct NeedsReset {
    std::string reason;
  };
  struct Deleted {};
  std::variant<Ready, AwaitingRetry, NeedsReset, Deleted> v;
  // Ready, AwaitingRetry, NeedsReset("..."), Deleted
  std::string debug() const;
  bool is_deleted() const { return std::holds_alternative<Deleted>(v); }
};

struct LogEntry {
  std::string event_id;
  std::string event_type;
  bool durable = true;  // false for an event marked "ephemeral"
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct Checkpoint {
  std::uint64_t marker = 0;
  std::size_t position = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct ResolvedCheckpoint {
  std::uint64_t marker = 0;
  std::optional<std::string> event_id;
  friend bool operator==(const ResolvedCheckpoint&, const ResolvedCheckpoint&) = default;
};

struct SessionLog {
  std::vector<LogEntry> entries;
  std::vector<Checkpoint> checkpoints;

  // Empty, or the last event is "session.idle".
  bool is_idle() const;
  // The first durable event at or after the checkpoint; nothing when there is none yet.
  ResolvedCheckpoint resolve(const Checkpoint& checkpoint) const;
  // Drops the event with this id and everything after it, and the checkpoints beyond it; an
  // unknown id changes nothing.
  void truncate(std::string_view event_id);
};

// One "session.event" of the CLI: envelope and payload.
struct SessionEvent {
  std::string id;
  std::string type;
  bool ephemeral = false;
  boost::json::value data;
};

// The connection a live session sends its requests on: `params_json` a JSON object text, the
// answer the "result" member's JSON text.
struct SessionTransport {
  std::function<rt::Task<std::expected<std::string, SdkError>>(std::string method, std::string params_json)> send;
};

// The live CLI session: what session requests are sent through.
struct SessionCore {
  std::string session_id;
  std::shared_ptr<SessionTransport> transport;
  bool orchestrated = false;
  std::atomic<bool> inference_started{false};
  // The CLI announces each turn with "assistant.turn_start"; events before it belong to no step.
  bool gates_turn_start = false;
  // The session declared host tools; without any, nothing can be parked for the host.
  bool offers_tools = false;
  // The session received the retained history before its first inference.
  std::atomic<bool> imported_history{false};
};

struct StepRequest {
  struct Infer {
    InferenceInput input;
  };
  struct Resume {};
  std::variant<Infer, Resume> v;
};

class CopilotRequestBoundary;

// What a dropped session's teardown reports to the client that opened it.
struct ClientTeardownLinks {
  std::function<void(PendingTeardown)> add_pending;
  // Removes every entry of the serial; true when one was still there.
  std::function<bool(std::uint64_t)> remove_pending;
  std::function<void(std::string)> add_failure;
  // Stops routing the CLI's events of a deleted session to its pump.
  std::function<void(const std::string&)> unsubscribe;
};

struct SessionShared {
  std::string session_id;
  std::shared_ptr<rt::Mutex<std::monostate>> step_lock = std::make_shared<rt::Mutex<std::monostate>>();
  std::shared_ptr<ToolBridge> tool_bridge;
  // Answers the CLI's permission requests of this session.
  std::shared_ptr<PermissionGate> permissions;
  std::mutex log_mutex;
  SessionLog log;
  rt::watch::Sender<std::optional<TeardownReport>> teardown_tx;
  TeardownWatch teardown_rx;
  std::uint64_t session_serial = 0;
  std::mutex core_mutex;
  std::shared_ptr<SessionCore> core;
  std::mutex state_mutex;
  CopilotSessionState state;
  // Absent: no step was abandoned; present: the abandon's abort result (empty on success).
  std::mutex abort_mutex;
  std::optional<std::optional<std::string>> abort_outcome;
  std::mutex attempt_mutex;
  std::optional<AttemptRecord> last_attempt;
  std::shared_ptr<CopilotRequestBoundary> boundary;
  std::shared_ptr<ClientTeardownLinks> client_links;
  // The running step's event channel; absent between steps. Closed for good once the CLI's
  // subscription ended.
  std::mutex sink_mutex;
  std::optional<rt::mpsc::UnboundedSender<SessionEvent>> sink;
  bool events_ended = false;

  SessionShared(std::string id, std::shared_ptr<ToolBridge> bridge, std::shared_ptr<SessionCore> live, std::uint64_t serial)
      : SessionShared(std::move(id), std::move(bridge), std::move(live), serial,
                      rt::watch::channel<std::optional<TeardownReport>>(std::nullopt)) {}
  std::shared_ptr<SessionCore> take_core();
  std::shared_ptr<SessionCore> live_core();
  CopilotSessionState current_state();
  void set_state(CopilotSessionState next);
  void append_event(LogEntry entry);
  // Ready, AwaitingRetry after an upstream failure, NeedsReset "inference failed: {error}" else.
  void record_outcome(const InferenceOutcome& outcome);
  // Gives a running step up: abort on the CLI (its result kept for the teardown), NeedsReset.
  static rt::Task<void> abandon(std::shared_ptr<SessionShared> shared, std::shared_ptr<SessionCore> core, std::string reason);
  // Installs a step's sink; the receiver sees its end at once when the subscription is gone.
  rt::mpsc::Receiver<SessionEvent> open_sink();
  void close_sink();
  bool log_is_idle();

 private:
  SessionShared(std::string id, std::shared_ptr<ToolBridge> bridge, std::shared_ptr<SessionCore> live, std::uint64_t serial,
                std::pair<rt::watch::Sender<std::optional<TeardownReport>>, TeardownWatch> teardown);
};

// Appends the session's events to its log until the subscription ends.
void spawn_event_pump(std::shared_ptr<SessionShared> shared, rt::mpsc::Receiver<std::string> events);

// Abort (unless an abandoned step already did), detach and delete, whatever fails; the report is
// published once on the teardown watch. A session already torn down succeeds at once.
rt::Task<std::expected<void, CopilotError>> teardown_session(std::shared_ptr<SessionShared> shared);

// The host's handle on one CLI session. An armed session that is dropped tears itself down in the
// background (registered with its client); `teardown` does it in the open and disarms it.
class CopilotSession {
 public:
  explicit CopilotSession(std::shared_ptr<SessionShared> shared) : shared_(std::move(shared)) {}
  CopilotSession(CopilotSession&& other) noexcept : shared_(std::move(other.shared_)), armed_(std::exchange(other.armed_, false)) {}
  CopilotSession& operator=(CopilotSession&&) = delete;
  CopilotSession(const CopilotSession&) = delete;
  ~CopilotSession();

  const std::string& id() const { return shared_->session_id; }
  std::shared_ptr<SessionShared> shared() const { return shared_; }
  CopilotSessionState state() const;
  bool orchestrated() const;
  // The live core, or Sdk "session deleted".
  std::expected<std::shared_ptr<SessionCore>, CopilotError> core() const;

  // One step as a background task: fails at once when a step runs, the session is deleted, or
  // its state does not admit the request.
  std::expected<InferenceStream, CopilotError> start_step(StepRequest request);
  std::expected<InferenceStream, CopilotError> infer(InferenceInput input) { return start_step({StepRequest::Infer{std::move(input)}}); }
  std::expected<InferenceStream, CopilotError> resume() { return start_step({StepRequest::Resume{}}); }
  // The session runs one step and is torn down after it; the watch receives its report.
  static std::pair<InferenceStream, TeardownWatch> run_inference(CopilotSession session, InferenceInput input);
  static std::pair<InferenceStream, TeardownWatch> run_release(CopilotSession session);

  // The live core when the outcomes answer each parked call exactly once on a Ready session.
  std::expected<std::shared_ptr<SessionCore>, CopilotError> require_tool_answers(const std::vector<ToolOutcome>& outcomes) const;
  // The standard route's delivery: hands each parked call its outcome, waits until the runtime
  // recorded every one of them and went idle (NeedsReset otherwise), then starts the next step:
  // `infer` with the follow-up input, else `resume`.
  rt::Task<std::expected<InferenceStream, CopilotError>> deliver_settled(std::vector<ToolOutcome> outcomes,
                                                                         std::optional<InferenceInput> follow_up);

  ResolvedCheckpoint mark_checkpoint(std::uint64_t marker);
  struct Snapshot {
    std::vector<LogEntry> entries;
    std::vector<ResolvedCheckpoint> checkpoints;
    CopilotSessionState state;
  };
  Snapshot snapshot() const;
  void truncate_log(std::string_view event_id);
  TeardownWatch teardown_watch() const { return shared_->teardown_rx; }
  std::vector<LogEntry> log_entries() const;
  // For a session released by other means: its drop does nothing more.
  void disarm() { armed_ = false; }

  static rt::Task<std::expected<void, CopilotError>> teardown(CopilotSession session);

 private:
  std::shared_ptr<SessionShared> shared_;
  bool armed_ = true;
};

// The fixed text of a session dropped outside any asynchronous runtime.
inline constexpr std::string_view kNoRuntimeAtDrop =
    "no asynchronous runtime was active when the Copilot session was dropped, so it could not be torn down";

}  // namespace ow::copilot
