// One summary compaction, from the moment its subject's claim is held to success, failure or
// cancellation: the pre-compaction hooks, the summary attempts, the fencepost with the
// post-compaction hooks, the one history append, the resets after it and the events that
// report every step. Every way out releases the claim exactly once; nothing of the history
// changes before the append, so every failure before it leaves the session as it was.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/failure_reason.hpp"
#include "core/event/event_types.hpp"
#include "core/ids/uuid_ids.hpp"
#include "daemon/compaction/cancel_watch.hpp"
#include "daemon/compaction/subject.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::compaction {

// What fired a threshold compaction; reported only when `provider_fired` is present.
struct CompactionTrigger {
  std::optional<bool> provider_fired;
  bool estimate_fired = false;
  friend bool operator==(const CompactionTrigger&, const CompactionTrigger&) = default;
};

struct CompactionTaskInputs {
  core::CompactionId compaction_id;
  core::CompactionReason reason = core::CompactionReason::manual;
  CompactionTrigger trigger;
  std::optional<std::string> guidance;            // normalised; becomes the guidance section
  std::optional<std::string> continuation_note;   // carried for an agent-requested compaction
};

using CompactionOutcome = std::expected<void, core::FailureReason>;

// What a cancelled compaction returns, each as `internal_error`: by the developer or the
// daemon's shutdown between attempts or while the request opens, while the summary streams,
// and by a `pre_compaction` hook. A cancellation is no failure of the compaction: whoever
// counts failures or escalates them asks `is_cancellation` first.
inline constexpr std::string_view kCancelledByUser = "compaction cancelled by user";
inline constexpr std::string_view kCancelledByShutdown = "compaction cancelled by shutdown";
inline constexpr std::string_view kCancelledStreamingByUser = "compaction cancelled: UserCancelled";
inline constexpr std::string_view kCancelledStreamingByShutdown = "compaction cancelled: Shutdown";
inline constexpr std::string_view kCancelledByHook = "pre_compaction hook blocked compaction";
bool is_cancellation(const core::FailureReason& reason);

// Every failure that does not come from the summary request is `internal_error` with its
// text; a cancellation is one too, without a suppression window.
rt::Task<CompactionOutcome> run_compaction_task(CompactionTaskInputs inputs, std::shared_ptr<const CompactionSubject> subject,
                                                CancelWatch user_cancel, rt::watch::Receiver<bool> shutdown);

}  // namespace ow::daemon::compaction
