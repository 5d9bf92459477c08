// What POST /prompt does with a request it has read: the admission checks, which change nothing;
// for a correlated request the reservation, or the replay of an operation already seen; the
// pre-user-prompt and notification hooks; then, with the turn slot free, the prompt's references
// and images resolved, everything the turn will see persisted in one history append before any
// client hears of it, the events, the queued notifications that ride along, and the turn task.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/prompt_bodies.hpp"
#include "daemon/agent_loop/safe_points/pasted_images.hpp"
#include "daemon/agent_loop/safe_points/prompt_references.hpp"
#include "daemon/routes/prompt_error.hpp"
#include "daemon/routes/prompt_hooks.hpp"
#include "daemon/routes/turn_task.hpp"
#include "httpd/message.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes {

// A prompt may carry 20 pasted images of 5,000,000 bytes, as base64 inside JSON.
inline constexpr std::size_t kPromptBodyLimit = 32u * 1024 * 1024;

// What a prompt that finds the turn slot busy (or its lock held) gets; the slot is not touched.
// Called with the admission lock held.
struct BusyPrompt {
  core::PromptId prompt_id;
  std::string content;
  std::vector<core::PromptImagePart> images;
  std::vector<HookRun> hook_runs;
};
class BusyTurnRoad {
 public:
  virtual ~BusyTurnRoad() = default;
  virtual rt::Task<std::expected<core::PromptAccepted, PromptError>> take(std::shared_ptr<state::AppState> app,
                                                                          BusyPrompt prompt) const = 0;
};
// Queues the prompt as pending turn input, which the running turn takes in at its next safe
// point or which starts a turn of its own when the slot is released. Slash commands are refused
// (they cannot wait for a turn), and so is input past the queue's 128 items.
class PendingInputQueueRoad final : public BusyTurnRoad {
 public:
  rt::Task<std::expected<core::PromptAccepted, PromptError>> take(std::shared_ptr<state::AppState> app,
                                                                  BusyPrompt prompt) const override;
};

struct PromptRouteServices {
  std::shared_ptr<const agent_loop::safe_points::PromptReferenceResolver> references;
  std::shared_ptr<const agent_loop::safe_points::PastedImageMinting> pasted_images;
  std::shared_ptr<const BusyTurnRoad> busy;
  TurnBody turn;
  static PromptRouteServices production();
};

// In order: the durable-state latch; each pasted image (type, then size); the image count and
// total; emptiness; the active facet.
std::optional<PromptError> check_prompt_admission(const state::AppState& app, const core::PromptRequest& request);
std::optional<PromptError> validate_active_facet(const state::AppState& app);

// Lowercase hex BLAKE3 of the request without its operation context, as the record layer writes
// it compactly: content, images (left out when empty), max_tool_turns (left out when absent).
std::expected<std::string, PromptError> prompt_operation_digest(const core::PromptRequest& request);

// The answer a stored operation result gives a repeated request.
httpd::Response replay_correlated_prompt(const core::ClientOperationResultV1& stored);

// The whole answer to one request whose body was read as a PromptRequest.
rt::Task<httpd::Response> submit_prompt(std::shared_ptr<state::AppState> app, core::PromptRequest request,
                                        PromptRouteServices services);

}  // namespace ow::daemon::routes
