// The open interrogatives of a session. Two maps, each behind its own lock: the event that
// announced a question (replayed to clients that subscribe while it is open) and the responder
// the asking task waits on. Lock order: responders before pending, and nothing waits for the
// responder map while holding the pending map.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/event/daemon_event.hpp"
#include "core/wire/interrogative_response.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "rt/locked.hpp"
#include "rt/oneshot.hpp"

namespace ow::daemon::interrogatives {

using Responder = rt::oneshot::Sender<core::InterrogativeResponse>;
using ResponderMap = rt::Locked<std::map<core::InterrogativeId, Responder>>;
using PendingMap = rt::Locked<std::map<core::InterrogativeId, core::DaemonEvent>>;

// Both maps, shared by every asker and the answer route. The constructor makes them empty
// (out of line, so that includers do not instantiate the maps' make_shared).
struct InterrogativeRegistry {
  InterrogativeRegistry();

  std::shared_ptr<ResponderMap> responders;
  std::shared_ptr<PendingMap> pending;
};

// What the open and close hooks need.
struct InterrogativeHookContext {
  std::string session_id;
  hooks::DispatchEnv env;
  std::shared_ptr<hooks::HookDispatcher> dispatcher;
};

enum class CloseOutcome { answered, withdrawn, aborted };
std::string_view as_str(CloseOutcome outcome);

// "permission", ..., "plan_handoff", "goal_proposal".
std::string_view interrogative_kind_label(core::InterrogativeType kind);
inline constexpr std::string_view kAskUserQuestionLabel = "ask_user_question";

// At most 200 characters kept; a longer text gets "..." after them.
std::string clip_summary(std::string_view text);

// Registers the responder and the event (replacing an entry with the same identifier) and fires
// the open hook without waiting. Publishes nothing and cannot fail.
void register_and_announce_interrogative(const InterrogativeRegistry& registry, const core::InterrogativeId& id,
                                         Responder responder, core::DaemonEvent event,
                                         const std::optional<InterrogativeHookContext>& hooks);

// Removes the question from both maps and fires the close hook; the responder, if one was there.
std::optional<Responder> remove_and_close_interrogative(const InterrogativeRegistry& registry,
                                                        const core::InterrogativeId& id, CloseOutcome outcome,
                                                        const std::optional<InterrogativeHookContext>& hooks);

// Removes and closes (as withdrawn) a registered question when it goes out of scope, so the
// question is gone on every way out of the asking task, an aborted task's unwinding included.
// Never awaits: it takes the maps' locks briefly and fires the close hook without waiting.
class PendingInterrogativeGuard {
 public:
  PendingInterrogativeGuard(InterrogativeRegistry registry, core::InterrogativeId id,
                            std::optional<InterrogativeHookContext> hooks);
  PendingInterrogativeGuard(const PendingInterrogativeGuard&) = delete;
  PendingInterrogativeGuard& operator=(const PendingInterrogativeGuard&) = delete;
  ~PendingInterrogativeGuard();

 private:
  InterrogativeRegistry registry_;
  core::InterrogativeId id_;
  std::optional<InterrogativeHookContext> hooks_;
};

std::expected<void, core::InterrogativeRejection> validate_interrogative_response(
    const core::DaemonEvent& event, const core::InterrogativeResponse& response);

struct NotPending {
  friend bool operator==(const NotPending&, const NotPending&) = default;
};

// Not pending; the rejection (the question stays open); or the removed responder, which is
// nothing when a concurrent withdrawal won between validation and removal.
using TakeResult = std::variant<NotPending, core::InterrogativeRejection, std::optional<Responder>>;
TakeResult take_validated_pending_interrogative(const InterrogativeRegistry& registry, const core::InterrogativeId& id,
                                                const core::InterrogativeResponse& response,
                                                const std::optional<InterrogativeHookContext>& hooks);

// For a replayed answer: checks it without consuming the question.
using ReplayResult = std::variant<NotPending, core::InterrogativeRejection, std::monostate>;
ReplayResult validate_pending_interrogative_replay(const PendingMap& pending, const core::InterrogativeId& id,
                                                   const core::InterrogativeResponse& response);

}  // namespace ow::daemon::interrogatives
