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
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  // Which of the facet candidates (the kept history's facet, the registered seed, the
  // configured default, "execute") to restore: its index, or the error's text, after which
  // "execute" is restored. None: the first registered one.
  std::function<std::expected<std::size_t, std::string>(const std::vector<std::string>& candidates)> select_facet;
};

// What the daemon adds around the commits when it rewinds a live session; every member is
// optional and an absent one is skipped.
struct RewindSessionSteps {
  using Kept = std::span<const core::Message>;
  // Before anything is written, when the conversation is rewound: the selection the kept
  // history leaves in force must be admitted (the refusal's text), ...
  std::function<std::expected<void, std::string>(Kept kept)> admit_kept_selection;
  // ... and when the kept history would hold no evidence of use, the usage marker is written
  // first (kept even when a later step fails).
  std::function<bool(Kept kept)> needs_usage_evidence;
  std::function<rt::Task<std::expected<void, std::string>>()> persist_usage_marker;
  // Whether the kept history needs the active plan's carrier. When set, a plan that cannot be
  // read or is blank fails the rewind; unset, any active plan with text is carried.
  std::function<bool(Kept kept, const std::filesystem::path& plan)> plan_carrier_needed;
  // Appended after the commits when the todo store changed; `delivered` is told of it once
  // it is durable.
  std::function<core::Message()> todo_storage_reminder;
  std::function<void(const core::Message& reminder)> todo_reminder_delivered;
  // After the session state is rebuilt, when the conversation was rewound, with the kept history.
  std::function<rt::Task<void>(const std::vector<core::Message>& kept)> after_conversation_rewind;
};

struct RewindDriver {
  std::shared_ptr<session_resume::RestoreState> state;
  std::vector<std::shared_ptr<RewindObserver>> observers;        // the selected domains
  std::shared_ptr<session_resume::ReminderBuilders> reminders;   // the plan carrier; none: never an appendix
  std::filesystem::path project_root;                            // the working-directory floor of the replay
  std::optional<RuntimeContext> runtime;
  RewindSessionSteps steps;
};

struct RewindReport {
  std::uint64_t target_index = 0;
  std::size_t kept_messages = 0;   // of the kept prefix, without the appendix
  bool appendix = false;
  std::vector<std::string> descriptions;   // one per domain, in commit order
  std::vector<std::string> domains;        // the committed domains, in commit order
  bool conversation_applied = false;
  bool todo_storage_changed = false;
  bool usage_marker_written = false;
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
