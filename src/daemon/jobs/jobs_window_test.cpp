// The jobs window over a registry filled directly: paging to an anchor, ancestors brought in as
// context up to the cap, counts over every job whatever narrows the rows.
#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/jobs/jobs_window.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::jobs {
namespace {

using core::JobStatus;

struct Registry {
  base::TempDir tmp;
  std::pair<rt::mpsc::Sender<core::DaemonEvent>, rt::mpsc::Receiver<core::DaemonEvent>> ch =
      rt::mpsc::channel<core::DaemonEvent>(64);
  std::shared_ptr<JobRegistry> registry = JobRegistry::new_with_max_concurrent_subagents(
      {ch.first, nullptr, tmp.path(), core::SessionId::random(), std::chrono::seconds(660), std::nullopt, std::nullopt});

  // Terminal jobs show newest first: job `n` ended `n` seconds before the first, so its row is `n`.
  void add(const std::string& handle, int n, JobStatus status, std::optional<std::string> parent = std::nullopt,
           core::KnownJobKind kind = core::KnownJobKind::Shell) {
    JobEntry e;
    e.kind = kind;
    e.status = std::move(status);
    e.tool_name = parent ? "agent-step" : "shell";
    e.parent = std::move(parent);
    e.created_at = base::Timestamp{1'700'000'000 - n, 0};
    e.updated_at = e.created_at;
    registry->insert_entry_for_testing(handle, std::move(e));
  }
};

std::string name(int i) {
  std::string s = std::to_string(i);
  return "job_" + std::string(4 - s.size(), '0') + s;
}

TEST(JobsWindow, PagesCountsAndContext) {
  Registry r;
  for (int i = 0; i < 500; ++i)
    r.add(name(i), i, i % 5 == 0 ? JobStatus{JobStatus::Failed{"x"}} : JobStatus{JobStatus::Completed{0, {}}});
  // A chain of 20 finished sub-agent jobs, each the parent of the next, older than the rest.
  std::optional<std::string> parent;
  for (int d = 0; d < 20; ++d) {
    const std::string h = "chain_" + std::to_string(d);
    r.add(h, 1000 + d, JobStatus{JobStatus::Completed{0, {}}}, parent, core::KnownJobKind::Subagent);
    parent = h;
  }
  const core::JobsStatusCountsV1 all_counts{.active = 0, .completed = 420, .failed = 100, .cancelled = 0};

  struct Row {
    const char* what;
    core::JobsWindowRequestV1 request;
    std::optional<JobsWindowError> error;
    std::uint64_t start = 0, total = 0, rows = 0, context = 0;
    bool truncated = false;
  };
  auto req = [](auto&& f) {
    core::JobsWindowRequestV1 q;
    f(q);
    return q;
  };
  const Row rows[] = {
      {"defaults", {}, std::nullopt, 0, 520, 200, 0},
      {"limit 0", req([](auto& q) { q.limit = 0; }), JobsWindowError::invalid_request},
      {"limit 1001", req([](auto& q) { q.limit = 1001; }), JobsWindowError::invalid_request},
      {"limit 1000", req([](auto& q) { q.limit = 1000; }), std::nullopt, 0, 520, 520, 0},
      {"anchor on row 450", req([](auto& q) { q.anchor = name(450); }), std::nullopt, 400, 520, 120, 0},
      {"anchor inside the page", req([](auto& q) { q.anchor = name(30); q.offset = 10; }), std::nullopt, 10, 520, 200, 0},
      {"unknown anchor", req([](auto& q) { q.anchor = "nope"; }), JobsWindowError::anchor_not_found},
      {"offset past the end", req([](auto& q) { q.offset = 9999; }), std::nullopt, 520, 520, 0, 0},
      // The deepest child alone on its page: 19 ancestors wanted, 16 given.
      {"deep child", req([](auto& q) { q.offset = 519; q.limit = 1; }), std::nullopt, 519, 520, 1, 16, true},
            {"search narrows", req([](auto& q) { q.search = "job_012"; }), std::nullopt, 0, 10, 10, 0},
      {"active only", req([](auto& q) { q.filter = core::JobsWindowFilter::Active; }), std::nullopt, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto window = jobs_window(*r.registry, row.request);
    if (row.error) {
      ASSERT_FALSE(window.has_value());
      EXPECT_EQ(window.error(), *row.error);
      continue;
    }
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->start, row.start);
    EXPECT_EQ(window->total, row.total);
    EXPECT_EQ(window->rows.size(), row.rows);
    EXPECT_EQ(window->context.size(), row.context);
    EXPECT_EQ(window->context_truncated, row.truncated);
    EXPECT_EQ(window->status_counts, all_counts) << "counts cover every job";
    EXPECT_EQ(window->snapshots.size(), row.rows + row.context);
    EXPECT_FALSE(window->active_sidebar.has_value());
  }

  // The sidebar only for the active filter without snapshots.
  auto sidebar = jobs_window(*r.registry, req([](auto& q) {
                               q.filter = core::JobsWindowFilter::Active;
                               q.include_snapshots = false;
                             }));
  ASSERT_TRUE(sidebar.has_value());
  ASSERT_TRUE(sidebar->active_sidebar.has_value());
  EXPECT_EQ(sidebar->active_sidebar->total_jobs, 520u);
  EXPECT_TRUE(sidebar->snapshots.empty());
}

}  // namespace
}  // namespace ow::daemon::jobs
