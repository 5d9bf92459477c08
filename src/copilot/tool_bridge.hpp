// The host's side of the CLI's tool calls and permission requests. The CLI never runs a tool of
// its own: each call of a declared host tool is parked here until the agent loop has run it and
// the provider hands back its outcome, and the permission gate approves nothing but those tools.
#pragma once

#include "copilot/error.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/task.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ow::copilot {

struct CopilotSessionState;

// What the CLI's waiting call receives when its entry is dropped without an answer.
inline constexpr std::string_view kHostCancelledToolCall = "the host cancelled this tool call";
inline constexpr std::string_view kInStepNeedsOrchestration = "only a session on the orchestrated route continues tool outcomes in-step";
inline constexpr std::string_view kDeliveryCancelledByHost = "tool outcome delivery cancelled by the host";
inline constexpr std::string_view kCompactingWhileSettling = "the runtime started compacting while tool outcomes settled";

// One call of a host tool as the CLI made it ("toolCallId", "toolName", "arguments").
struct ParkedToolCall {
  std::string call_id;
  std::string tool_name;
  boost::json::value arguments;
  friend bool operator==(const ParkedToolCall&, const ParkedToolCall&) = default;
};

struct ToolOutcome {
  struct Success {
    std::string text;
  };
  struct Failure {
    std::string text;
  };
  std::string call_id;
  std::variant<Success, Failure> result;

  static ToolOutcome success(std::string call_id, std::string text) { return {std::move(call_id), Success{std::move(text)}}; }
  static ToolOutcome failure(std::string call_id, std::string text) { return {std::move(call_id), Failure{std::move(text)}}; }
  // The tool result the CLI receives: a success as its plain text, a failure as
  // {"textResultForLlm": text, "resultType": "failure"}.
  boost::json::value to_sdk() const;
};

// Shared by a session and the client's tool-call handler. A parked call waits without a time limit
// of its own: it ends when the host answers it, cancels it, or drops the bridge with the session.
class ToolBridge {
 public:
  using ReplySender = rt::oneshot::Sender<boost::json::value>;

  // Parks the call at once (the task need not have started) and raises the parked notifier; the
  // task ends with the CLI's tool result, or kHostCancelledToolCall when the entry is dropped
  // unanswered. The task does not keep the bridge alive.
  rt::Task<std::expected<boost::json::value, std::string>> call(ParkedToolCall invocation);

  // The parked calls in the model's order; calls the order does not name follow in arrival order.
  std::vector<ParkedToolCall> parked() const;
  std::size_t parked_count() const;
  // Removes the first parked entry with this call id and hands over its reply sender.
  std::optional<ReplySender> take_reply(std::string_view call_id);
  // Records the call ids of the model's tool requests (each with a `call_id`) as the model order,
  // replacing the previous one.
  template <class Requests>
  void order_like(const Requests& requests) {
    std::vector<std::string> ids;
    for (const auto& request : requests) ids.push_back(request.call_id);
    set_model_order(std::move(ids));
  }
  void set_model_order(std::vector<std::string> call_ids);
  // Drops every parked entry; each waiting call ends with kHostCancelledToolCall.
  void cancel_all();
  // Answers, in the given order, the parked call of each outcome; an outcome whose call is no
  // longer parked is skipped, and a call whose CLI side has gone away is ignored. The ids answered.
  std::vector<std::string> deliver(const std::vector<ToolOutcome>& outcomes);
  // Raised each time a call is parked. It keeps one permit however many calls parked since the
  // last wake, so a waiter arms `notified()`, checks parked_count(), and only then waits.
  rt::Notify& parked_notifier() { return parked_notify_; }

 private:
  struct Pending {
    ReplySender reply;
    ParkedToolCall call;
  };

  mutable std::mutex pending_mutex_;
  std::vector<Pending> pending_;
  mutable std::shared_mutex order_mutex_;
  std::vector<std::string> model_order_;
  rt::Notify parked_notify_;
};

// Succeeds only when the state is Ready, at least one call is parked, and the outcomes answer each
// parked call exactly once (no call missing, none extra, none twice); otherwise the Sdk error
// "tool outcomes must answer each of the {P} parked calls exactly once (session is {state})".
std::expected<void, CopilotError> check_tool_answers(const CopilotSessionState& state, const std::vector<ParkedToolCall>& parked,
                                                     const std::vector<ToolOutcome>& outcomes);
// After a settled delivery of `delivered` outcomes: the Sdk error "the runtime recorded {recorded}
// of {N} tool outcomes" unless the runtime recorded each of them.
std::expected<void, CopilotError> check_recorded_outcomes(std::size_t recorded, std::size_t delivered);
// The NeedsReset reason of a settled delivery that failed.
std::string unsettled_outcomes_reason(const CopilotError& error);

enum class PermissionAnswer { approve_once, reject };

// Answers the CLI's permission requests for one session: only a "custom-tool" request naming a
// host tool declared on the session is approved, once; every other request (shell commands, file
// writes, undeclared names) is rejected. The host's own permission rules still decide each call
// when the agent loop runs it; the gate only keeps the CLI from running anything itself.
class PermissionGate {
 public:
  void allow(std::string tool_name);
  bool allows(std::string_view tool_name) const;
  std::vector<std::string> allowed() const;

  PermissionAnswer handle(std::string_view session_id, std::string_view request_id, const boost::json::value& request);
  std::uint64_t approvals() const { return approvals_.load(); }
  std::uint64_t rejections() const { return rejections_.load(); }

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;
  std::atomic<std::uint64_t> approvals_{0};
  std::atomic<std::uint64_t> rejections_{0};
};

}  // namespace ow::copilot
