// The answer of a local shell command (`!cmd`, `!!cmd`): both running marks come down, then the
// command's entry joins the conversation, or a note says why it did not run.
#include <fmt/format.h>

#include "cli/tui/link/external_event_handler.hpp"
#include "cli/tui/state/card_pushes.hpp"

namespace ow::cli::tui {

ExternalEventOutcome handle_local_shell_completed(AppState& state, TuiExternalEvent::LocalShellCompleted event) {
  state.local_shell_pending = false;
  state.local_shell_pending_alt = false;
  if (!event.result) {
    push_runtime_note(state, NoteKind::failure, fmt::format("Local command failed: {}", event.result.error()));
    return ExternalEventOutcome::redraw_if(true);
  }
  core::LocalShellResponse& answer = *event.result;
  // Like every local entry, it carries the facet and the model it was run under, when known.
  CardMeta labels = card_meta(state.active_facet, state.active_model);
  if (labels.model && labels.model->empty()) labels.model.reset();
  push_local_message(state,
                     entry::LocalCommand{std::move(answer.command), std::move(answer.stdout_text),
                                         std::move(answer.stderr_text), answer.exit_code, answer.shared_with_agent},
                     std::move(labels), std::nullopt);
  return ExternalEventOutcome::redraw_if(true);
}

}  // namespace ow::cli::tui
