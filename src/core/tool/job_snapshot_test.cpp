#include "core/tool/job_snapshot.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

struct Case {
  const char* input;
  const char* written;
  const char* error;
};

template <class T>
void check(const Case& c) {
  auto read = rl::try_from_json<T>(c.input);
  if (c.written) {
    ASSERT_TRUE(read) << c.input << ": " << read.error().display();
    EXPECT_EQ(rl::to_json(*read), c.written) << c.input;
  } else {
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().message, c.error) << c.input;
  }
}

TEST(JobKind, OpenReading) {
  const Case cases[] = {
      {R"("tool_flow")", R"("tool_flow")", nullptr},
      {R"("my_new_kind")", R"("my_new_kind")", nullptr},
      {"3", nullptr, "job kind must be a string kind"},
  };
  for (const Case& c : cases) check<JobKind>(c);
  EXPECT_EQ(rl::from_json<JobKind>(R"("service")").known(), KnownJobKind::Service);
}

TEST(JobStatus, OpenReading) {
  const Case cases[] = {
      {R"({"status":"running"})", R"({"status":"running"})", nullptr},
      {R"({"exit_code":-1,"status":"completed"})", R"({"status":"completed","exit_code":-1})", nullptr},
      {R"({"status":"completed","exit_code":0,"timed_out_after_secs":30})",
       R"({"status":"completed","exit_code":0,"timed_out_after_secs":30})", nullptr},
      {R"({"status":"failed","error":"boom"})", R"({"status":"failed","error":"boom"})", nullptr},
      {R"({"status":"paused","since":"now"})", R"({"status":"paused"})", nullptr},
      {R"({"status":"completed"})", nullptr, "missing field `exit_code`"},
      {R"("running")", nullptr, "job status must contain a string status"},
      {R"({"state":"running"})", nullptr, "job status must contain a string status"},
      {R"({"status":1})", nullptr, "job status must contain a string status"},
  };
  for (const Case& c : cases) check<JobStatus>(c);
  auto unknown = rl::from_json<JobStatus>(R"({"status":"paused"})");
  EXPECT_FALSE(unknown.is_terminal());
  EXPECT_FALSE(unknown.known());
  EXPECT_TRUE(rl::from_json<JobStatus>(R"({"status":"cancelled"})").is_terminal());
}

TEST(ParentRef, Reading) {
  check<ParentRef>({R"({"handle":"general-purpose:a","type":"subagent"})",
                    R"({"type":"subagent","handle":"general-purpose:a"})", nullptr});
  auto bad = rl::try_from_json<ParentRef>(R"({"type":"shell","handle":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("unknown variant `shell`")) << bad.error().message;
}

JobSnapshot minimal_snapshot() {
  JobSnapshot s;
  s.handle = "shell:1";
  s.tool_name = "shell_exec";
  s.kind = KnownJobKind::Shell;
  s.status.v = JobStatus::Running{};
  s.created_at = {1700000000, 0};
  s.updated_at = {1700000001, 0};
  return s;
}

TEST(JobSnapshot, MinimalWriteAndDefaultsOnRead) {
  JobSnapshot s = minimal_snapshot();
  EXPECT_EQ(rl::to_json(s),
            R"({"handle":"shell:1","tool_name":"shell_exec","kind":"shell","status":{"status":"running"},)"
            R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:21Z","expiring":false,)"
            R"("output_channels":[],"stalled":false})");
  auto read = rl::from_json<JobSnapshot>(
      R"({"handle":"shell:1","tool_name":"shell_exec","kind":"shell","status":{"status":"running"},)"
      R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:21Z"})");
  EXPECT_EQ(read, s);
  EXPECT_EQ(rl::from_json<JobSnapshot>(rl::to_json(s)), s);
}

TEST(JobSummary, FromSnapshotWritesEveryKey) {
  JobSnapshot s = minimal_snapshot();
  s.reasoning_effort = ReasoningEffort::low();
  JobSummaryV1 summary = JobSummaryV1::from_snapshot(s);
  EXPECT_EQ(summary.name, "shell_exec");
  EXPECT_EQ(rl::to_json(summary),
            R"({"handle":"shell:1","name":"shell_exec","tool_name":"shell_exec","kind":"shell","parent":null,)"
            R"("status":{"status":"running"},"created_at":"2023-11-14T22:13:20Z","started_at":null,)"
            R"("updated_at":"2023-11-14T22:13:21Z","ended_at":null,"expiring":false,"subagent_handle":null,)"
            R"("subagent_type":null,"stalled":false,"service_state":null,"copy_url":null})");
  auto missing = rl::try_from_json<JobSummaryV1>(
      R"({"handle":"h","name":"n","tool_name":"t","kind":"shell","status":{"status":"running"},)"
      R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:21Z","stalled":false})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `expiring`");
}

TEST(JobRecords, Schemas) {
  const rl::TypeOps* roots[] = {&rl::ops_of<JobSnapshot>(), &rl::ops_of<JobOutputPage>(),
                                &rl::ops_of<JobResultResponse>()};
  auto doc = rl::openapi_components(roots);
  const auto& schemas = doc.at("schemas").as_object();
  for (const char* name : {"JobSnapshot", "JobKind", "KnownJobKind", "ParentRef", "JobStatus", "KnownJobStatus",
                           "JobOutputChannelSnapshot", "JobOutputChannel", "ReasoningEffort", "ServiceState",
                           "SnapshotRetryWait", "JobSnapshotCurrentTool", "JobOutputPage", "JobResultResponse",
                           "ToolResultContent"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  EXPECT_EQ(boost::json::serialize(schemas.at("JobSnapshot").at("required")),
            R"(["handle","tool_name","kind","status","created_at","updated_at"])");
  const auto& kind = schemas.at("JobKind").at("oneOf").as_array();
  EXPECT_EQ(kind[1].at("description"), "An unrecognized kind from a newer daemon.");
  EXPECT_EQ(boost::json::serialize(kind[1].at("not").at("enum")), R"(["shell","tool_flow","subagent","service"])");
  const auto& copy_url = schemas.at("JobSnapshot").at("properties").at("copy_url").at("description").as_string();
  EXPECT_EQ(copy_url.size(), 251u);   // 248 characters, the link emoji takes four bytes
}

}  // namespace
}  // namespace ow::core
