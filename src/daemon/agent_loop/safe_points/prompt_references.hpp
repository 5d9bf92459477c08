// The `@` references of drained input, resolved as a submitted prompt's would be, and the
// texts and codes a queued prompt's failed resolution is reported with.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "daemon/prompt/file_references.hpp"
#include "daemon/prompt/prompt_resolution.hpp"
#include "daemon/services/prompt_route.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::agent_loop::safe_points {

// What the drain persists of a resolution, in its order: the skill reference reminders, their
// state deltas, the sub-agent reference reminders; and the resolution the summary is built from.
struct ResolvedQueuedPrompt {
  std::string content;
  std::vector<core::Message> first_messages;
  std::vector<core::StateDelta> deltas;
  std::vector<core::Message> second_messages;
  prompt::PromptResolution resolution;
};

class PromptReferenceResolver {
 public:
  virtual ~PromptReferenceResolver() = default;
  // Blocking (it may walk the project): callers run it on the blocking pool.
  virtual std::expected<ResolvedQueuedPrompt, services::PromptError> resolve_prompt_references(
      const state::AppState& app, const core::PromptId& prompt_id, std::string_view content) const = 0;
  // The summary the drained event carries.
  virtual std::vector<core::ResolvedPromptReference> resolved_prompt_references(
      const state::AppState& app, const ResolvedQueuedPrompt& resolved, const std::vector<prompt::FileRefOutput>& files,
      const std::vector<std::string>& pasted_images) const = 0;
};

// Over the application state's registries, catalogs and configuration, with the check for
// ambiguous unqualified plugin references.
class AppStatePromptReferences final : public PromptReferenceResolver {
 public:
  std::expected<ResolvedQueuedPrompt, services::PromptError> resolve_prompt_references(
      const state::AppState& app, const core::PromptId& prompt_id, std::string_view content) const override;
  std::vector<core::ResolvedPromptReference> resolved_prompt_references(
      const state::AppState& app, const ResolvedQueuedPrompt& resolved, const std::vector<prompt::FileRefOutput>& files,
      const std::vector<std::string>& pasted_images) const override;
};

// A resolution's messages and deltas in the order the drain persists them.
ResolvedQueuedPrompt split_resolution(prompt::PromptResolution resolution);

// "ambiguous_skill_ref", "ambiguous_subagent_ref", "image_requires_vision", or
// "reference_resolution_failed" for every other error.
std::string_view prompt_reference_reason_code(const services::PromptError& error);
// The text a queued prompt's failure is reported with ("queued prompt references unknown skill(s): a, b").
std::string prompt_error_message(const services::PromptError& error);
// One entry per reference the error names, in its order; empty for other errors.
std::vector<core::ResolvedPromptReference> missing_references_from_prompt_error(const services::PromptError& error);

// The file-reference outputs as messages: a reminder, or the image_reference of an image file.
core::Message file_reference_message(const prompt::FileRefOutput& output);

}  // namespace ow::daemon::agent_loop::safe_points
