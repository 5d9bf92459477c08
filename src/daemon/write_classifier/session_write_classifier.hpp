// The session's WriteAuthorizationClassifier. Its failures never deny: a missing route, an open
// breaker or a failed classification is no decision, which sends the question to the developer.
// A failure counts against the breaker like a failed tool-call classification; a consultation
// dropped by the coordinator (deadline, cancellation, shutdown) records nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/permissions/classifier/permission_classifier.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/write_authorization/write_classifier.hpp"

namespace ow::daemon::write_classifier {

inline constexpr std::string_view kTarget = "ostrawind_daemon::write_classifier";

using EpochClock = std::function<std::uint64_t()>;   // whole seconds since the Unix epoch

class SessionWriteClassifier final : public write_authorization::WriteAuthorizationClassifier {
 public:
  // `runner` runs the classifier turn; `from_app_state` gives the production one.
  SessionWriteClassifier(std::weak_ptr<state::AppState> state,
                         std::shared_ptr<permissions::classifier::PermissionClassifier> runner, EpochClock clock);
  static std::shared_ptr<SessionWriteClassifier> from_app_state(const std::shared_ptr<state::AppState>& state);

  rt::Task<std::optional<write_authorization::WriteClassifierDecision>> consult(
      write_authorization::WriteClassifierRequest request) override;

 private:
  std::weak_ptr<state::AppState> state_;
  std::shared_ptr<permissions::classifier::PermissionClassifier> runner_;
  EpochClock clock_;
};

// Gives the state's coordinator the session's classifier.
void install_session_write_classifier(const std::shared_ptr<state::AppState>& state);

}  // namespace ow::daemon::write_classifier
