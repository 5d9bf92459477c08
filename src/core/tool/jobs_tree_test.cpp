#include "core/tool/jobs_tree.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

JobStatus running() { return JobStatus{JobStatus::Running{}}; }
JobStatus completed() { return JobStatus{JobStatus::Completed{0, {}}}; }
JobStatus unknown(std::string s) { return JobStatus{JobStatus::Unknown{std::move(s)}}; }

// A job created at `t`; live jobs started then, terminal ones ended then.
JobSummaryV1 job(std::string handle, std::int64_t t, JobStatus status = running(), JobKind kind = KnownJobKind::Shell,
                 std::optional<std::string> parent = std::nullopt) {
  JobSummaryV1 s;
  s.handle = handle;
  s.name = s.tool_name = "shell_exec";
  s.kind = kind;
  s.status = std::move(status);
  s.created_at = s.updated_at = {t, 0};
  if (s.status.is_terminal()) {
    s.ended_at = rl::Timestamp{t, 0};
  } else {
    s.started_at = rl::Timestamp{t, 0};
  }
  if (parent) s.parent = ParentRef{ParentRef::Subagent{*parent}};
  return s;
}

std::string layout(const std::vector<JobsTreeRowV1>& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += ' ';
    out += std::string(r.depth * 2, '.') + r.summary.handle;
    if (r.has_children) out += '+';
    if (r.is_last_child) out += '$';
  }
  return out;
}

TEST(JobsTree, Empty) {
  EXPECT_TRUE(visible_rows({}, {}, false, "").empty());
  JobsSummaryAccumulator acc;
  EXPECT_EQ(acc.active + acc.completed + acc.failed + acc.cancelled + acc.active_top_level, 0u);
  EXPECT_TRUE(acc.rows.empty());
}

TEST(JobsTree, OrderAndNesting) {
  std::vector<JobSummaryV1> jobs{
      job("done", 50, completed()),                       // terminal: after every live job
      job("old", 10),                                     //
      job("new", 20),                                     //
      job("svc", 1, running(), KnownJobKind::Service),    // services first among live jobs
      job("agent", 15, running(), KnownJobKind::Subagent),
      job("child1", 16, running(), KnownJobKind::Shell, "agent"),
      job("child2", 17, completed(), KnownJobKind::Shell, "agent"),
      job("grandchild", 18, running(), KnownJobKind::Shell, "child1"),
      job("orphan", 5, running(), KnownJobKind::Shell, "gone"),
      job("same_a", 30), job("same_b", 30),
  };
  EXPECT_EQ(layout(visible_rows(jobs, {}, false, "")),
            "svc same_a same_b new agent+ ..child1+ ....grandchild$ ..child2$ old orphan done");
}

TEST(JobsTree, CyclesBecomeRoots) {
  std::vector<JobSummaryV1> jobs{
      job("a", 3, running(), KnownJobKind::Subagent, "b"),
      job("b", 2, running(), KnownJobKind::Subagent, "a"),
      job("c", 1, running(), KnownJobKind::Shell, "a"),
      job("root", 0),
  };
  EXPECT_EQ(layout(visible_rows(jobs, {}, false, "")), "a b c root");
}

TEST(JobsTree, FoldingAndActiveOnly) {
  std::vector<JobSummaryV1> jobs{
      job("agent", 15, running(), KnownJobKind::Subagent),
      job("child", 16, running(), KnownJobKind::Shell, "agent"),
      job("grandchild", 17, running(), KnownJobKind::Shell, "child"),
      job("leaf", 1),
      job("done", 50, completed()),
  };
  EXPECT_EQ(layout(visible_rows(jobs, {"agent"}, false, "")), "agent+ leaf done");
  EXPECT_EQ(layout(visible_rows(jobs, {"child", "leaf"}, false, "")), "agent+ ..child+$ leaf done");
  EXPECT_EQ(layout(visible_rows(jobs, {}, true, "")), "agent+ ..child+$ ....grandchild$ leaf");
}

TEST(JobsTree, Search) {
  std::vector<JobSummaryV1> jobs{
      job("parent", 15, completed(), KnownJobKind::Subagent),
      job("child", 16, running(), KnownJobKind::Shell, "parent"),
      job("worker", 17, running(), KnownJobKind::Subagent, "child"),
      job("odd", 3, unknown("paused")),
      job("plain", 1),
  };
  jobs[2].subagent_type = "Reviewer";
  // Kind label "agent" matches both sub-agents; their ancestors stay.
  EXPECT_EQ(layout(visible_rows(jobs, {}, false, "agent")), "parent+ ..child+$ ....worker$");
  EXPECT_EQ(layout(visible_rows(jobs, {}, false, "unknown(")), "odd");
  // A completed root sorts after the live ones.
  EXPECT_EQ(layout(visible_rows(jobs, {}, false, " Running ")), "plain parent+ ..child+$ ....worker$");
  EXPECT_EQ(layout(visible_rows(jobs, {}, false, "reviewer")), "parent+ ..child+$ ....worker$");
  // With active-only, the completed parent drops while its running descendants stay.
  EXPECT_EQ(layout(visible_rows(jobs, {}, true, "worker")), "..child+$ ....worker$");
  // Search ignores folding.
  EXPECT_EQ(layout(visible_rows(jobs, {"parent"}, false, "worker")), "parent+ ..child+$ ....worker$");
}

TEST(JobsSummaryAccumulator, CountsAndSidebar) {
  JobsSummaryAccumulator acc;
  for (int i = 0; i < 6; ++i) acc.push(job("top" + std::to_string(i), i));
  acc.push(job("child", 10, running(), KnownJobKind::Shell, "top0"));
  acc.push(job("odd", 11, unknown("paused")));
  acc.push(job("done", 12, completed()));
  acc.push(job("top5", 5));   // already held
  EXPECT_EQ(acc.active, 9u);
  EXPECT_EQ(acc.active_top_level, 7u);
  EXPECT_EQ(acc.completed, 1u);
  ASSERT_EQ(acc.rows.size(), 5u);
  EXPECT_EQ(acc.rows[0].handle, "odd");   // created latest; not running, so its creation time counts
  EXPECT_EQ(acc.rows[1].handle, "top5");
  EXPECT_TRUE(acc.has_non_service);

  JobsSummaryAccumulator services;
  services.push(job("svc", 1, running(), KnownJobKind::Service));
  EXPECT_FALSE(services.has_non_service);
  services.push(job("sh", 9));
  EXPECT_EQ(services.rows[0].handle, "svc");
}

TEST(JobsWindow, RecordsAndSchemas) {
  JobsWindowResponseV1 r;
  r.total = 1;
  EXPECT_EQ(rl::to_json(r),
            R"({"rows":[],"context":[],"snapshots":[],"start":0,"total":1,"status_counts":)"
            R"({"active":0,"completed":0,"failed":0,"cancelled":0},"context_truncated":false})");
  EXPECT_EQ(rl::from_json<JobsWindowResponseV1>(rl::to_json(r)), r);
  auto missing = rl::try_from_json<JobsStatusCountsV1>(R"({"active":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `completed`");
  const rl::TypeOps* roots[] = {&rl::ops_of<JobsWindowResponseV1>()};
  auto doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  for (const char* name : {"JobsTreeRowV1", "JobSnapshot", "JobsStatusCountsV1", "ActiveJobsSidebarV1", "JobSummaryV1"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  EXPECT_EQ(boost::json::serialize(schemas.at("JobsTreeRowV1").at("properties").at("depth")),
            R"({"type":"integer","minimum":0})");
}

}  // namespace
}  // namespace ow::core
