#include "daemon/jobs/jobs_window.hpp"

#include <algorithm>
#include <map>

#include "daemon/jobs/job_registry.hpp"

namespace ow::daemon::jobs {

std::expected<core::JobsWindowResponseV1, JobsWindowError> jobs_window(std::span<const core::JobSnapshot> snapshots,
                                                                       const core::JobsWindowRequestV1& request) {
  if (request.limit == 0 || request.limit > kMaxJobsWindowLimit) return std::unexpected(JobsWindowError::invalid_request);
  core::JobsWindowResponseV1 out;

  std::vector<core::JobSummaryV1> summaries;
  summaries.reserve(snapshots.size());
  core::JobsSummaryAccumulator counts;
  for (const core::JobSnapshot& snapshot : snapshots) {
    summaries.push_back(core::JobSummaryV1::from_snapshot(snapshot));
    counts.push(summaries.back());
  }
  out.status_counts = {counts.active, counts.completed, counts.failed, counts.cancelled};
  const bool active_only = request.filter == core::JobsWindowFilter::Active;
  if (active_only && !request.include_snapshots)
    out.active_sidebar = core::ActiveJobsSidebarV1{.rows = counts.rows,
                                                   .active_top_level = counts.active_top_level,
                                                   .total_jobs = summaries.size(),
                                                   .has_non_service = counts.has_non_service};

  const core::HandleSet folded(request.folded.begin(), request.folded.end());
  const std::vector<core::JobsTreeRowV1> all_rows = core::visible_rows(summaries, {}, false, "");
  auto trimmed = [](std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    return b == std::string_view::npos ? std::string_view{} : s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
  };
  std::vector<core::JobsTreeRowV1> filtered;
  if (!folded.empty()) filtered = core::filter_rows(all_rows, folded, active_only, request.search);
  else if (active_only) filtered = core::filter_rows(all_rows, folded, true, request.search);
  else if (!trimmed(request.search).empty()) filtered = core::filter_rows(all_rows, folded, false, request.search);
  else filtered = all_rows;

  const std::uint64_t total = filtered.size();
  std::uint64_t start = std::min(request.offset, total);
  if (request.anchor) {
    auto at = std::find_if(filtered.begin(), filtered.end(),
                           [&](const core::JobsTreeRowV1& row) { return row.summary.handle == *request.anchor; });
    if (at == filtered.end()) return std::unexpected(JobsWindowError::anchor_not_found);
    const auto i = static_cast<std::uint64_t>(at - filtered.begin());
    if (i < request.offset || i >= start + request.limit) start = i - (i % request.limit);
  }
  const std::uint64_t end = std::min(total, start + request.limit);
  out.rows.assign(filtered.begin() + static_cast<std::ptrdiff_t>(start), filtered.begin() + static_cast<std::ptrdiff_t>(end));
  out.start = start;
  out.total = total;

  std::map<std::string_view, const core::JobsTreeRowV1*> by_handle;
  for (const core::JobsTreeRowV1& row : all_rows) by_handle.emplace(row.summary.handle, &row);
  core::HandleSet on_page;
  for (const core::JobsTreeRowV1& row : out.rows) on_page.insert(row.summary.handle);
  core::HandleSet visited;
  for (const core::JobsTreeRowV1& row : out.rows) {
    const core::JobsTreeRowV1* at = &row;
    while (at->summary.parent) {
      const std::string& parent = at->summary.parent->handle();
      auto found = by_handle.find(parent);
      if (found == by_handle.end() || !visited.insert(parent).second) break;
      if (!on_page.contains(parent)) {
        if (out.context.size() >= kMaxJobsWindowContext) {
          out.context_truncated = true;
          break;
        }
        out.context.push_back(*found->second);
      }
      at = found->second;
    }
  }

  if (request.include_snapshots) {
    std::map<std::string_view, const core::JobSnapshot*> snapshot_of;
    for (const core::JobSnapshot& s : snapshots) snapshot_of.emplace(s.handle, &s);
    auto add = [&](const core::JobsTreeRowV1& row) {
      if (auto it = snapshot_of.find(row.summary.handle); it != snapshot_of.end()) out.snapshots.push_back(*it->second);
    };
    for (const core::JobsTreeRowV1& row : out.rows) add(row);
    for (const core::JobsTreeRowV1& row : out.context) add(row);
  }
  return out;
}

std::expected<core::JobsWindowResponseV1, JobsWindowError> jobs_window(const JobRegistry& registry,
                                                                       const core::JobsWindowRequestV1& request) {
  if (request.limit == 0 || request.limit > kMaxJobsWindowLimit) return std::unexpected(JobsWindowError::invalid_request);
  const std::vector<core::JobSnapshot> snapshots = registry.snapshots();
  return jobs_window(snapshots, request);
}

}  // namespace ow::daemon::jobs
