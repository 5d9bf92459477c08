// One provider-native compaction attempt: the conversation rebuilt as its portable source, sent
// to the provider's own compaction operation, and the opaque continuation it answers recorded as
// a self-checking boundary together with the carriers it replaces. Nothing is written unless the
// boundary is installed; every failure is an outcome, never an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/content/native_compaction.hpp"
#include "core/error/failure_reason.hpp"
#include "core/event/event_types.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "daemon/compaction/cancel_watch.hpp"
#include "daemon/compaction/orchestrator/carried_files.hpp"
#include "daemon/compaction/subject.hpp"
#include "providers/provider.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::compaction {

inline constexpr std::string_view kNativeSystemPromptSuffix =
    "\n\nUse the provider's native compaction operation. Preserve the logical source and return exactly one native "
    "compaction item.";
// All provider attempts together, counted from the carrier manifest.
inline constexpr rt::Duration kNativeAttemptsDeadline = std::chrono::seconds(120);

struct NativeAttemptInputs {
  core::NativeCompatibilityV1 eligibility;
  core::CompactionId compaction_id;
  core::CompactionReason reason = core::CompactionReason::manual;
  std::optional<std::string> continuation_note;
  ModelSnapshot model;
  std::shared_ptr<providers::Provider> provider;
  std::optional<std::string> catalog_model_name;
  std::vector<core::IncludedFileEntry> included_files;
  std::vector<core::TodoSnapshot> todos;
  std::optional<ActivePlan> active_plan;
  std::optional<core::CurrentGoal> goal;
  std::optional<std::string> prompt_augmentation;
  std::optional<std::string> compaction_hint;
  std::optional<std::string> guidance_section;
  std::uint32_t max_retries = 2;
  bool send_session_header = true;
  // Appended right after the boundary, in its transaction, and applied to the session state once
  // the log holds them (the AGENTS.md records; none for a sub-agent).
  std::vector<core::StateDelta> post_boundary_payload;
};

struct NativeAttemptOutcome {
  struct Installed {
    std::uint64_t preserved_files_count = 0;
    std::uint64_t todos_count = 0;
    core::NativeCompactionUsageV1 usage;
  };
  struct NotInstalled {
    core::FailureReason reason;
  };
  struct Cancelled {
    core::CancellationReason reason = core::CancellationReason::user_cancelled;
  };
  std::variant<Installed, NotInstalled, Cancelled> v;
};

// The turn request with the compatibility in its own slot and beside it.
providers::NativeCompactionRequest native_request(providers::TurnRequest request,
                                                  const core::NativeCompatibilityV1& compatibility);

// The carriers that exist only because of this compaction, each (kind, message JSON): the skill
// index, the todos, each included file and the continuation instruction. The error is the first
// JSON conversion failure's text.
std::expected<std::vector<std::pair<std::string, rl::Json>>, std::string> native_staged_carriers(
    const CompactionSubject& subject, const core::CompactionId& compaction_id, core::CompactionReason reason,
    const std::optional<std::string>& continuation_note, const std::vector<core::TodoSnapshot>& todos,
    const std::vector<core::IncludedFileEntry>& included_files);

// The watches stay the caller's; the deadline is read from `clock` (the runtime's when null).
rt::Task<NativeAttemptOutcome> try_native_compaction(NativeAttemptInputs inputs,
                                                     std::shared_ptr<const CompactionSubject> subject,
                                                     CancelWatch* user_cancel, rt::watch::Receiver<bool>* shutdown,
                                                     rt::Clock* clock = nullptr);

}  // namespace ow::daemon::compaction
