// The jobs tree shared by the job registry's window route and the terminal interface: the
// order of jobs (live and service work first, newest first), folding, the active-only filter,
// text search, status counts and the sidebar's live top-level jobs.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/tool/job_snapshot.hpp"

namespace ow::core {

struct JobsTreeRowV1 {
  JobSummaryV1 summary;
  std::uint64_t depth = 0;
  bool has_children = false;   // whether or not the children are shown
  bool is_last_child = false;  // always false for a root
  friend bool operator==(const JobsTreeRowV1&, const JobsTreeRowV1&) = default;
};
OW_RL_DECLARE(JobsTreeRowV1);

struct JobsStatusCountsV1 {
  std::uint64_t active = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  friend bool operator==(const JobsStatusCountsV1&, const JobsStatusCountsV1&) = default;
};
OW_RL_DECLARE(JobsStatusCountsV1);

struct ActiveJobsSidebarV1 {
  std::vector<JobSummaryV1> rows;   // at most 5 live top-level jobs, in sidebar order
  std::uint64_t active_top_level = 0;
  std::uint64_t total_jobs = 0;
  bool has_non_service = false;
  friend bool operator==(const ActiveJobsSidebarV1&, const ActiveJobsSidebarV1&) = default;
};
OW_RL_DECLARE(ActiveJobsSidebarV1);

struct JobsWindowResponseV1 {
  std::vector<JobsTreeRowV1> rows;
  std::vector<JobsTreeRowV1> context;   // ancestors of page rows that are not on the page, at most 16
  std::vector<JobSnapshot> snapshots;
  std::uint64_t start = 0;
  std::uint64_t total = 0;
  JobsStatusCountsV1 status_counts;
  bool context_truncated = false;
  std::optional<ActiveJobsSidebarV1> active_sidebar;
  friend bool operator==(const JobsWindowResponseV1&, const JobsWindowResponseV1&) = default;
};
OW_RL_DECLARE(JobsWindowResponseV1);

enum class JobsWindowFilter { All, Active };

// The parameters of one window request (sent as a query, so it has no JSON form).
struct JobsWindowRequestV1 {
  std::uint64_t offset = 0;
  std::uint64_t limit = 200;
  std::optional<std::string> anchor;
  std::vector<std::string> folded;
  JobsWindowFilter filter = JobsWindowFilter::All;
  std::string search;
  bool include_snapshots = true;
  friend bool operator==(const JobsWindowRequestV1&, const JobsWindowRequestV1&) = default;
};

using HandleSet = std::set<std::string, std::less<>>;

// The full tree in tree order, then filter_rows with the same arguments. Handles are unique.
std::vector<JobsTreeRowV1> visible_rows(std::span<const JobSummaryV1> summaries, const HandleSet& folded,
                                        bool active_only, std::string_view search);
// Keeps the rows (in tree order) that folding, the active-only filter and the search leave.
std::vector<JobsTreeRowV1> filter_rows(std::vector<JobsTreeRowV1> rows, const HandleSet& folded, bool active_only,
                                       std::string_view search);

// "shell", "flow", "agent", "service", "other".
std::string kind_label(const JobKind& kind);
// The status word, or "unknown(" + the raw text + ")".
std::string status_label(const JobStatus& status);

// Service jobs first, then the latest sort time (a running job's start, else creation), then handle.
std::strong_ordering compare_active_sidebar(const JobSummaryV1& a, const JobSummaryV1& b);

class JobsSummaryAccumulator {
 public:
  void push(const JobSummaryV1& summary);

  std::vector<JobSummaryV1> rows;
  std::uint64_t active = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t active_top_level = 0;
  bool has_non_service = false;
};

}  // namespace ow::core
