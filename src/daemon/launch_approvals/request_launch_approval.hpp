// Asks the developer whether a project may launch something it defines. One confirmation
// question per (kind, name, digest): a request for a key already being asked waits for the
// same answer. Yes saves the approval to the project's store; no or a cancelled question saves
// nothing (the next start asks again). There is no time limit: the question stays pending,
// replayed to clients that subscribe later, until it is answered or the daemon shuts down.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/event/daemon_event.hpp"
#include "core/sync/sync_record.hpp"
#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "rt/single_flight.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::launch_approvals {

struct LaunchApprovalOutcome {
  enum class Kind { approved, declined, withdrawn };
  Kind kind = Kind::declined;
  // Approved, but the approval could not be saved: it holds for this daemon only.
  std::optional<std::string> save_error;
  bool approved() const { return kind == Kind::approved; }
  friend bool operator==(const LaunchApprovalOutcome&, const LaunchApprovalOutcome&) = default;
};

// What the question needs of the daemon.
struct LaunchApprovalPorts {
  interrogatives::InterrogativeRegistry registry;
  std::optional<dispatch::ScopedEventSender> events;
  // Best effort: a failure is the publisher's to log.
  std::function<rt::Task<void>(core::SyncRecordKindV1)> publish_sync;
  std::optional<rt::watch::Receiver<bool>> shutdown;   // none: only an answer ends the wait
  // None when the configuration directory or the project key cannot be resolved: yes then
  // approves for this daemon only.
  std::optional<ow::launch_approvals::LaunchApprovalStore> store;
  std::optional<interrogatives::InterrogativeHookContext> hooks;
};

class LaunchApprovalQuestions {
 public:
  explicit LaunchApprovalQuestions(LaunchApprovalPorts ports);

  // `question` is the whole text the developer sees.
  rt::Task<LaunchApprovalOutcome> request_launch_approval(std::string kind, std::string name, std::string digest,
                                                          std::string question);

  const LaunchApprovalPorts& ports() const { return *ports_; }

 private:
  std::shared_ptr<const LaunchApprovalPorts> ports_;
  rt::SingleFlight<std::string, LaunchApprovalOutcome> flights_;
};

}  // namespace ow::daemon::launch_approvals
