// The jobs window: one page of the job tree with the ancestors its rows need, status counts over
// every job and, for the sidebar, the live top-level jobs. Built over one set of snapshots taken
// in a single pass under the registry's lock, so rows, counts and snapshots describe one moment.
#pragma once

#include <expected>
#include <span>

#include "core/tool/jobs_tree.hpp"

namespace ow::daemon::jobs {

class JobRegistry;

enum class JobsWindowError : std::uint8_t { invalid_request, anchor_not_found };

inline constexpr std::uint64_t kMaxJobsWindowLimit = 1000;
inline constexpr std::size_t kMaxJobsWindowContext = 16;

// Over `snapshots`, all jobs in the registry's order (created_at, then handle).
std::expected<core::JobsWindowResponseV1, JobsWindowError> jobs_window(std::span<const core::JobSnapshot> snapshots,
                                                                       const core::JobsWindowRequestV1& request);
// Over the registry's current snapshots.
std::expected<core::JobsWindowResponseV1, JobsWindowError> jobs_window(const JobRegistry& registry,
                                                                       const core::JobsWindowRequestV1& request);

}  // namespace ow::daemon::jobs
