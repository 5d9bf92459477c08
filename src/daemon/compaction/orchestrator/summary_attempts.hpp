// The summary requests of one compaction: up to max-retries + 1 provider requests, insisting
// after an empty summary and retrying the provider errors the policy lets retry, each request
// abandoned as soon as the daemon shuts down or the developer cancels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error/failure_reason.hpp"
#include "core/event/event_types.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "daemon/compaction/cancel_watch.hpp"
#include "daemon/compaction/subject.hpp"
#include "providers/provider.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::compaction {

inline constexpr std::string_view kEmptySummaryInsistence =
    "\n\nIMPORTANT: Your previous summary response was empty. You MUST produce a non-empty summary of the "
    "conversation. Even a brief one-sentence summary is acceptable. Do not return an empty response.";
// Requests estimated at this many serialized bytes or more get their diagnostics on the blocking pool.
inline constexpr std::uint64_t kInlineDiagnosticsLimit = 0x40000;

struct SummaryAttemptsInputs {
  core::CompactionId compaction_id;
  ModelSnapshot model;
  std::shared_ptr<providers::Provider> provider;
  std::optional<std::string> catalog_model_name;
  bool send_session_header = true;
  std::uint32_t max_retries = 2;
  bool provider_autopsy = false;
  std::optional<std::string> prompt_augmentation;
  std::optional<std::string> compaction_hint;
  std::optional<std::string> guidance_section;
  // Where the carried window begins, for the scoping paragraph of the system prompt.
  std::string literal_cutoff_marker;
  std::uint64_t literal_message_count = 0;
  // What every request sends, shared by the attempts: the earlier compaction's summary and
  // window first, then the history.
  std::shared_ptr<const std::vector<core::Message>> request_prefix;
  std::shared_ptr<const std::vector<core::Message>> messages;
  // The bounds of a turn's stream: a summary stream with no chunk for `idle_timeout`, or still
  // running after `max_lifetime` (absent: none), fails its attempt.
  std::optional<rt::Duration> idle_timeout;
  std::optional<rt::Duration> max_lifetime;
};

struct SummaryAttemptsEnd {
  struct Summary {
    std::string text;   // untrimmed
  };
  struct Failed {
    core::FailureReason reason;   // the last attempt's
  };
  struct Cancelled {
    core::CancellationReason reason = core::CancellationReason::user_cancelled;
    std::string text;   // what the task returns as internal_error
  };
  std::variant<Summary, Failed, Cancelled> v;
};

// max retries + 1, saturating.
std::uint32_t max_attempts_for(std::uint32_t max_retries);

// The summarising model's system prompt for one attempt: the instructions, then the paragraph
// that scopes the summary to what precedes the carried window.
std::string summary_system_prompt(const SummaryAttemptsInputs& inputs, bool insist_after_empty_summary);

// Emits `compaction_retry` through the subject before each further attempt. The watches stay
// the caller's.
rt::Task<SummaryAttemptsEnd> run_summary_attempts(SummaryAttemptsInputs inputs,
                                                  std::shared_ptr<const CompactionSubject> subject,
                                                  CancelWatch* user_cancel, rt::watch::Receiver<bool>* shutdown);

}  // namespace ow::daemon::compaction
