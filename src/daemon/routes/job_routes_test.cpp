// The job routes and the sub-agent history route served in process over a real socket with
// curl: jobs the test places in the session's registry, output files and sub-agent logs the
// test writes where the daemon keeps them, and every answer's status, body and header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/test_peers.hpp"
#include "core/message/message.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/routes/subagent_history.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"

namespace ow::daemon::routes::job_routes_test {
namespace {

namespace fs = std::filesystem;
using core::JobStatus;

constexpr const char* kP = "0190b3a5-0000-7000-8000-000000000001";
constexpr const char* kT = "2026-03-04T05:06:07Z";

std::string sub(std::string text) {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"$P", kP}, {"$T", kT}})
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
  return text;
}

std::string user_json(const std::string& content) {
  return sub(R"({"type":"user","content":")" + content + R"(","prompt_id":"$P","emitted_at":"$T"})");
}
core::Message user(const std::string& content) { return rl::from_json<core::Message>(user_json(content)); }

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Reply {
  int status = 0;
  std::string body;
  std::string truncated;   // the truncation header's value, empty when absent
};

class JobRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { OW_SKIP_WITHOUT_PEER(testing::have_curl(), "curl"); }

  Reply call(const std::string& method, const std::string& target) {
    const std::string out = testing::shell(
        "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + harness_.token() +
        "' -w '\\n%{http_code}\\n%header{x-ostrawind-history-truncated}' 'http://127.0.0.1:" +
        std::to_string(harness_.port()) + target + "'");
    Reply reply;
    const auto header_at = out.rfind('\n');
    const auto status_at = out.rfind('\n', header_at - 1);
    reply.truncated = out.substr(header_at + 1);
    reply.status = std::stoi(out.substr(status_at + 1, header_at - status_at - 1));
    reply.body = out.substr(0, status_at);
    return reply;
  }

  jobs::JobRegistry& registry() { return *harness_.state()->services.job_registry; }

  // A job entry as promotion leaves it: a shell job with its output files under `stem`.
  void add_job(const std::string& handle, JobStatus status, std::optional<std::string> stem = std::nullopt,
               std::optional<core::ToolOutput> output = std::nullopt, base::Timestamp created = {1'700'000'000, 0}) {
    jobs::JobEntry e;
    e.tool_name = "shell_exec";
    e.status = std::move(status);
    e.output_stem = std::move(stem);
    e.output = std::move(output);
    e.created_at = e.updated_at = created;
    registry().insert_entry_for_testing(handle, std::move(e));
  }
  void write_output(const std::string& stem, core::JobOutputChannel channel, const std::string& text) {
    write_file(jobs::output_file_path(registry().output_dir(), stem, channel), text);
  }
  fs::path subagent_log(const std::string& handle) {
    return jobs::subagent_log_path(harness_.state()->identity.sessions_root, harness_.state()->session_id(), handle);
  }
  void write_log(const std::string& handle, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    write_file(subagent_log(handle), text);
  }

  testing::RouteHarness harness_;
};

const std::string kNotFound = R"({"code":"job_not_found","message":"no job with the given handle"})";

TEST_F(JobRoutesTest, TheListAndTheDetailReadTheRegistry) {
  EXPECT_EQ(call("GET", "/jobs").body, "[]");
  add_job("shell_exec:b", JobStatus{JobStatus::Running{}}, std::nullopt, std::nullopt, {1'700'000'005, 0});
  add_job("shell_exec:a", JobStatus{JobStatus::Running{}}, std::nullopt, std::nullopt, {1'700'000'005, 0});
  add_job("shell_exec:z", JobStatus{JobStatus::Cancelled{}}, std::nullopt, std::nullopt, {1'700'000'001, 0});
  add_job("odd:a b/c", JobStatus{JobStatus::Queued{}}, std::nullopt, std::nullopt, {1'700'000'009, 0});

  const Reply list = call("GET", "/jobs");
  ASSERT_EQ(list.status, 200);
  auto snapshots = rl::try_from_json<std::vector<core::JobSnapshot>>(list.body);
  ASSERT_TRUE(snapshots) << list.body;
  std::vector<std::string> handles;
  for (const auto& s : *snapshots) handles.push_back(s.handle);
  EXPECT_EQ(handles, (std::vector<std::string>{"shell_exec:z", "shell_exec:a", "shell_exec:b", "odd:a b/c"}))
      << "by creation, then handle";

  const Reply one = call("GET", "/job/shell_exec:a");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, rl::to_json(*registry().snapshot("shell_exec:a")));
  // The handle is the path segment as decoded, nothing trimmed or folded.
  EXPECT_EQ(call("GET", "/job/odd%3Aa%20b%2Fc").status, 200);
  for (const char* target : {"/job/nope", "/job/SHELL_EXEC:A", "/job/%20shell_exec:a"}) {
    const Reply missing = call("GET", target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, kNotFound) << target;
  }
}

TEST_F(JobRoutesTest, OutputPagesAndTheirRefusals) {
  add_job("shell_exec:out", JobStatus{JobStatus::Running{}}, "out-1");
  add_job("shell_exec:bare", JobStatus{JobStatus::Running{}});
  write_output("out-1", core::JobOutputChannel::Stdout, "one\ntwo\nthree\n");
  write_output("out-1", core::JobOutputChannel::Stderr, "oops\n");
  const auto invalid_query = [](const std::string& text) {
    return R"({"code":"invalid_query","message":"Failed to deserialize query string: )" + text + R"("})";
  };
  const struct {
    const char* target;
    int status;
    std::string body;
  } rows[] = {
      {"/job/shell_exec:out/output?channel=stdout", 200,
       R"({"handle":"shell_exec:out","channel":"stdout","offset":0,"limit":4096,"total":14,"content":"one\ntwo\nthree\n"})"},
      {"/job/shell_exec:out/output?channel=stderr", 200,
       R"({"handle":"shell_exec:out","channel":"stderr","offset":0,"limit":4096,"total":5,"content":"oops\n"})"},
      {"/job/shell_exec:out/output?channel=stdout&offset=4&limit=3", 200,
       R"({"handle":"shell_exec:out","channel":"stdout","offset":4,"limit":3,"total":14,"content":"two"})"},
      // Past the end: the page operation clamps the offset to the file.
      {"/job/shell_exec:out/output?channel=stdout&offset=99", 200,
       R"({"handle":"shell_exec:out","channel":"stdout","offset":14,"limit":4096,"total":14,"content":""})"},
      {"/job/shell_exec:out/output?channel=STDOUT", 400,
       R"({"code":"invalid_job_output_query","message":"unsupported output channel 'STDOUT'"})"},
      {"/job/shell_exec:out/output?channel=", 400,
       R"({"code":"invalid_job_output_query","message":"unsupported output channel ''"})"},
      {"/job/shell_exec:out/output", 400, invalid_query("missing field `channel`")},
      {"/job/shell_exec:out/output?offset=1", 400, invalid_query("missing field `channel`")},
      {"/job/shell_exec:out/output?channel=stdout&offset=-1", 400,
       invalid_query(R"(offset: expected an unsigned integer, got \"-1\")")},
      {"/job/shell_exec:out/output?channel=stdout&channel=stderr", 400, invalid_query("channel: key given more than once")},
      // A bad query is refused before the registry is asked; an unknown job wins over a bad channel.
      {"/job/nope/output", 400, invalid_query("missing field `channel`")},
      {"/job/nope/output?channel=STDOUT", 404, kNotFound},
      {"/job/nope/output?channel=stdout", 404, kNotFound},
      {"/job/shell_exec:bare/output?channel=stdout", 409,
       R"({"code":"job_output_unavailable","message":"job output channel is not available"})"},
  };
  for (const auto& row : rows) {
    const Reply reply = call("GET", row.target);
    EXPECT_EQ(reply.status, row.status) << row.target;
    EXPECT_EQ(reply.body, row.body) << row.target;
  }
}

TEST_F(JobRoutesTest, ResultsAreTheRetainedOutputOfAKnownJob) {
  add_job("shell_exec:live", JobStatus{JobStatus::Running{}});
  add_job("shell_exec:done", JobStatus{JobStatus::Completed{2, {}}}, std::nullopt, core::ToolOutput::error("it broke"));
  const struct {
    const char* target;
    int status;
    std::string body;
  } rows[] = {
      {"/job/shell_exec:done/result", 200,
       R"({"handle":"shell_exec:done","status":{"status":"completed","exit_code":2},"content":{"text":"it broke"},"is_error":true})"},
      {"/job/shell_exec:live/result", 404, R"({"code":"job_result_unavailable","message":"job result is not available"})"},
      {"/job/nope/result", 404, kNotFound},
  };
  for (const auto& row : rows) {
    const Reply reply = call("GET", row.target);
    EXPECT_EQ(reply.status, row.status) << row.target;
    EXPECT_EQ(reply.body, row.body) << row.target;
  }
}

TEST_F(JobRoutesTest, CancellationOnceThenTheTerminalStatusIsNamed) {
  add_job("shell_exec:run", JobStatus{JobStatus::Running{}});
  add_job("shell_exec:done", JobStatus{JobStatus::Completed{0, 30}});
  add_job("shell_exec:bad", JobStatus{JobStatus::Failed{"panicked"}});
  const struct {
    const char* target;
    int status;
    std::string body;
  } rows[] = {
      {"/job/shell_exec:run/cancel", 200, ""},
      {"/job/shell_exec:run/cancel", 409,
       R"({"code":"job_already_terminal","message":"job is already terminal with status cancelled"})"},
      {"/job/shell_exec:done/cancel", 409,
       R"j({"code":"job_already_terminal","message":"job is already terminal with status completed (exit_code: 0; timed out after 30s)"})j"},
      {"/job/shell_exec:bad/cancel", 409,
       R"j({"code":"job_already_terminal","message":"job is already terminal with status failed (panicked)"})j"},
      {"/job/nope/cancel", 404, kNotFound},
  };
  for (const auto& row : rows) {
    const Reply reply = call("POST", row.target);
    EXPECT_EQ(reply.status, row.status) << row.target;
    EXPECT_EQ(reply.body, row.body) << row.target;
  }
  EXPECT_EQ(registry().current_status("shell_exec:run"), JobStatus{JobStatus::Cancelled{}});
}

TEST_F(JobRoutesTest, EachRequestsSpanNamesItsJobAndQuery) {
  base::log::Capture logs;
  add_job("shell_exec:a\"b", JobStatus{JobStatus::Running{}}, "s");
  (void)call("GET", "/job/shell_exec:a%22b");
  (void)call("GET", "/job/shell_exec:a%22b/output?channel=stderr&limit=5");
  (void)call("GET", "/subagent/worker:x/history?offset=2");
  (void)call("GET", "/jobs");
  const auto fields_of = [&](std::string_view operation) {
    const std::vector<std::string> lines = logs.lines_with_message(operation);
    EXPECT_EQ(lines.size(), 1u) << operation;
    if (lines.empty()) return boost::json::object{};
    return boost::json::parse(lines.front()).at("fields").as_object();
  };
  const boost::json::object detail = fields_of("job_detail");
  EXPECT_EQ(detail.at("handle").as_string(), R"("shell_exec:a\"b")");
  EXPECT_EQ(detail.at("job_handle").as_string(), R"(shell_exec:a"b)");
  EXPECT_EQ(detail.at("session_id").as_string(), testing::RouteHarness::kSessionId);
  const boost::json::object output = fields_of("job_output");
  EXPECT_EQ(output.at("query").as_string(), R"(JobOutputQuery { channel: "stderr", offset: None, limit: Some(5) })");
  EXPECT_EQ(output.at("job_handle").as_string(), R"(shell_exec:a"b)");
  const boost::json::object history = fields_of("subagent_history");
  EXPECT_EQ(history.at("handle").as_string(), R"("worker:x")");
  EXPECT_EQ(history.at("query").as_string(), "SubagentHistoryQuery { offset: Some(2), limit: None }");
  const boost::json::object list = fields_of("jobs");
  EXPECT_FALSE(list.contains("handle"));
  EXPECT_TRUE(list.contains("session_id"));
}

// ---- the sub-agent's own history ----

TEST_F(JobRoutesTest, SubagentHistoryReadsTheSanitisedLogFile) {
  const std::string reasoning =
      sub(R"({"type":"assistant","blocks":[{"type":"copilot_reasoning_v1","record":{"reasoning_text":"r","payload":)"
          R"({"kind":"provider_tagged","provider_id":"p","evidence":{"secret":1}}}},{"type":"text","text":"a"}],)"
          R"("prompt_id":"$P","emitted_at":"$T"})");
  write_log("worker:thinker-name", {user_json("one"), reasoning});
  EXPECT_TRUE(fs::exists(subagent_log("worker:thinker-name").parent_path() / "subagent-worker_thinker-name.jsonl"));

  const Reply page = call("GET", "/subagent/worker:thinker-name/history");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.truncated, "");
  auto entries = rl::try_from_json<std::vector<core::Message>>(page.body);
  ASSERT_TRUE(entries) << page.body;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], user("one"));
  EXPECT_EQ(page.body.find("secret"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"("reasoning_text":"r")"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(R"({"type":"text","text":"a"})"), std::string::npos) << page.body;
  // Handles that differ only in replaced characters name the same file.
  EXPECT_EQ(call("GET", "/subagent/worker_thinker-name/history").body, page.body);
  EXPECT_EQ(call("GET", "/subagent/worker%3Athinker-name/history").body, page.body);
  // Nothing escapes the session directory.
  EXPECT_EQ(call("GET", "/subagent/..%2F..%2Fetc%2Fpasswd/history").status, 404);

  const Reply missing = call("GET", "/subagent/worker:never/history");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"subagent_not_found","message":"no history file found for the given subagent handle"})");

  // Something is there, but it cannot be read as a log.
  fs::create_directories(subagent_log("worker:broken"));
  const Reply broken = call("GET", "/subagent/worker:broken/history");
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.body.starts_with(
      R"({"code":"subagent_history_load_error","message":"failed to load subagent history: )"))
      << broken.body;

  const struct {
    const char* query;
    int status;
    std::string body;
  } windows[] = {
      {"?offset=2", 200, "[]"},
      {"?offset=1&limit=1", 200, "[" + rl::to_json(rl::from_json<core::Message>(reasoning)) + "]"},
      {"?limit=0", 200, "[]"},
      {"?offset=3", 400, R"({"code":"invalid_history_window","message":"offset must not exceed subagent history length"})"},
      {"?limit=x", 400,
       R"({"code":"invalid_query","message":"Failed to deserialize query string: limit: expected an unsigned integer, got \"x\""})"},
  };
  for (const auto& row : windows) {
    const Reply reply = call("GET", std::string("/subagent/worker:thinker-name/history") + row.query);
    EXPECT_EQ(reply.status, row.status) << row.query;
    if (row.query == std::string("?offset=1&limit=1")) {
      EXPECT_EQ(reply.body.find("secret"), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, row.body) << row.query;
    }
    EXPECT_EQ(reply.truncated, "") << row.query;
  }
  write_log("worker:many", std::vector<std::string>(201, user_json("x")));
  const Reply capped = call("GET", "/subagent/worker:many/history");
  EXPECT_EQ(capped.truncated, "true");
  EXPECT_EQ(rl::from_json<std::vector<core::Message>>(capped.body).size(), 200u);
}

// The capped page: counts and sizes at the edges of both caps.
TEST(SubagentHistoryWindow, PagesStopAtTheirCapsAndSayWhen) {
  const core::Message small = user("x");
  const std::size_t small_size = rl::to_json(small).size();
  const auto sized = [&](std::size_t bytes) {   // an entry whose compact JSON is `bytes` long
    return user(std::string(bytes - small_size + 1, 'y'));
  };
  const auto of = [](std::size_t n, const core::Message& m) { return std::vector<core::Message>(n, m); };
  std::vector<core::Message> exact_budget = of(3, sized(kSubagentHistoryPageBytes / 4));
  exact_budget.push_back(sized(kSubagentHistoryPageBytes - 3 * (kSubagentHistoryPageBytes / 4)));
  std::vector<core::Message> over_budget = exact_budget;
  over_budget.back() = sized(kSubagentHistoryPageBytes / 4 + 1);
  std::vector<core::Message> giant_first{sized(2 * kSubagentHistoryPageBytes), small};

  const struct {
    const char* name;
    std::vector<core::Message> entries;
    std::optional<std::uint64_t> offset, limit;
    std::size_t want_entries;
    bool want_truncated;
  } rows[] = {
      {"empty", {}, {}, {}, 0, false},
      {"199 small", of(199, small), {}, {}, 199, false},
      {"200 small, all returned", of(200, small), {}, {}, 200, true},
      {"201 small", of(201, small), {}, {}, 200, true},
      {"201 from offset 2", of(201, small), 2, {}, 199, false},
      {"offset at the end", of(5, small), 5, {}, 0, false},
      {"an explicit window never says so", of(5000, small), {}, 1000, 1000, false},
      {"an explicit window past the end", of(5, small), 3, 1000, 2, false},
      {"limit 0", of(5, small), {}, 0, 0, false},
      {"a giant first entry comes alone", giant_first, {}, {}, 1, true},
      {"a giant only entry still says so", {sized(2 * kSubagentHistoryPageBytes)}, {}, {}, 1, true},
      {"the budget reached exactly", exact_budget, {}, {}, 4, true},
      {"the budget passed by the last", over_budget, {}, {}, 3, true},
      {"one below the budget", {sized(kSubagentHistoryPageBytes - 1)}, {}, {}, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto page = window_subagent_history(row.entries, row.offset, row.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->entries.size(), row.want_entries);
    EXPECT_EQ(page->truncated, row.want_truncated);
    EXPECT_EQ(page->into_response().header(kSubagentHistoryTruncatedHeader).has_value(), row.want_truncated);
  }
  auto past = window_subagent_history(of(5, small), 6, std::nullopt);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().into_response().status, 400);
}

}  // namespace
}  // namespace ow::daemon::routes::job_routes_test
