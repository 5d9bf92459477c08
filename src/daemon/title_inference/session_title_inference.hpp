// The daemon's side of title inference: one episode against the session's mini model with its
// rejections, fail-over and failure bookkeeping, the apply of a title (persisted, announced,
// published), and the breaker the main session's turns ask before each model request.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/event/event_types.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/title_inference/title_inference.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace ow::daemon::title_inference {

// One episode over a copy of the history. On failure the bookkeeping is updated first, and
// the failure that opens the circuit applies the fallback title when there is one (and then
// succeeds). `clock` gives the failure times and the "Continue." time; null: the runtime's.
rt::Task<std::expected<void, TitleInferenceError>> run_inference_and_apply(std::shared_ptr<state::AppState> app,
                                                                           std::vector<core::Message> history,
                                                                           std::shared_ptr<rt::Clock> clock = nullptr);

// Under the state's title-apply lock: the title state, session.json and the registry record,
// the session_title_changed event and the title_changed sync record. Failures are logged.
rt::Task<void> apply_title_result(std::shared_ptr<state::AppState> app, std::string title, core::TitleChangeSource source);

// The state's breaker: decisions under the title state's lock, episodes on tasks of their own.
// Holds the state weakly, so the state may own it.
class SessionTitleInference final : public agent_loop::turn_runner_impl::TitleInferenceBreaker {
 public:
  explicit SessionTitleInference(std::weak_ptr<state::AppState> app, std::shared_ptr<rt::Clock> clock = nullptr)
      : app_(std::move(app)), clock_(std::move(clock)) {}
  agent_loop::turn_runner_impl::TitleInferenceDecision retry_decision(base::Timestamp now) override;
  void start_episode() override;

 private:
  std::weak_ptr<state::AppState> app_;
  std::shared_ptr<rt::Clock> clock_;
};

// Installs the breaker that the state's main-session runners take.
void install_title_inference(const std::shared_ptr<state::AppState>& app, std::shared_ptr<rt::Clock> clock = nullptr);

}  // namespace ow::daemon::title_inference
