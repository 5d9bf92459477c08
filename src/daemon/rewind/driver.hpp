// The rewind of a session to an earlier message across its selected domains, as the rewind
// route runs it. Under the history write lock: one snapshot of the messages, every domain
// prepared over it (a failure changes nothing), the active plan's carrier given to the
// conversation as appendix, the durable marker written, the commits in order (others, then
// the conversation, then notifications) with the committed ones rolled back in reverse when
// one fails, the marker removed. Then the session state and the runtime context are rebuilt
// from the kept history.
//
// The snapshot is taken under the lock, not before it: an append acknowledged between the
// two would otherwise be erased by the commit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/options/resolved_selection.hpp"
#include "daemon/rewind/rewind.hpp"
#include "daemon/session_resume/restore_state.hpp"
#include "daemon/session_resume/resume_services.hpp"
#include "daemon/todo_store/todo_store.hpp"

namespace ow::daemon::rewind {

// What the rewind rebuilds beside the session state: the facet (dropped names warned as
// "rewind facet"), the active model, the switch effort, the request options and the plan epoch.
struct RuntimeContext {
  std::shared_ptr<session_resume::FacetModelServices> facets;
  std::shared_ptr<session_resume::StartupServices> startup;
  core::ResolvedSelectionV1 seed_selection;   // the selection before any recorded switch
};

struct RewindDriver {
  std::shared_ptr<session_resume::RestoreState> state;
  std::vector<std::shared_ptr<RewindObserver>> observers;        // the selected domains
  std::shared_ptr<session_resume::ReminderBuilders> reminders;   // the plan carrier; none: never an appendix
  std::filesystem::path project_root;                            // the working-directory floor of the replay
  std::optional<RuntimeContext> runtime;
};

struct RewindReport {
  std::uint64_t target_index = 0;
  std::size_t kept_messages = 0;   // of the kept prefix, without the appendix
  bool appendix = false;
  std::vector<std::string> descriptions;   // one per domain, in commit order
};

// The observers of the named domains of a session ("conversation", "notifications", "todos",
// "flags", "goals"); an unknown name is refused.
std::expected<std::vector<std::shared_ptr<RewindObserver>>, RewindError> session_observers(
    std::shared_ptr<session_resume::RestoreState> state, todo_store::TodoStorage todos,
    const std::vector<std::string>& domains);

// Refuses an index past the end of the conversation before anything is read: "message index
// {i} is past the end of the conversation ({n} messages)".
rt::Task<std::expected<RewindReport, RewindError>> run_rewind(RewindDriver driver, std::uint64_t index);

}  // namespace ow::daemon::rewind
