// Helpers the registry's own files share; not for use outside src/daemon/jobs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "daemon/jobs/job_registry.hpp"

namespace ow::daemon::jobs {

inline constexpr std::string_view kAdmissionTarget = "ostrawind_daemon::job_manager::admission";

// Reserved, running or queued: counts against the job limit.
inline bool is_active(const core::JobStatus& s) {
  return std::holds_alternative<core::JobStatus::Reserved>(s.v) || std::holds_alternative<core::JobStatus::Running>(s.v) ||
         std::holds_alternative<core::JobStatus::Queued>(s.v);
}

// A sub-agent holding a concurrency slot: reserved or running (queued ones wait for one).
inline bool holds_subagent_slot(const JobEntry& e) {
  return e.kind == core::KnownJobKind::Subagent && (std::holds_alternative<core::JobStatus::Reserved>(e.status.v) ||
                                                    std::holds_alternative<core::JobStatus::Running>(e.status.v));
}

inline bool is_queued(const core::JobStatus& s) { return std::holds_alternative<core::JobStatus::Queued>(s.v); }

inline std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// How an ordinary (not sub-agent) job's task ended, recorded with its event and notification.
rt::Task<void> record_ordinary_end(std::shared_ptr<JobRegistry> registry, std::string handle,
                                   rt::JoinResult<core::BackgroundJobOutput> ended, std::optional<EventSender> events);

}  // namespace ow::daemon::jobs
