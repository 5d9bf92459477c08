// The jobs window against a scripted daemon: the older job list for a daemon without the window
// route, and the sidebar's first active page completed page by page.
#include <gtest/gtest.h>

#include <mutex>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "client/daemon_transport.hpp"
#include "httpc/fake_server.hpp"
#include "rt/rt.hpp"

namespace ow::client {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::head;
using httpc::testing::Recorded;
using httpc::testing::Script;

template <class T>
T run(rt::Task<T> task) {
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
  return runtime.block_on(std::move(task));
}

Script answer(int status, const std::string& body) {
  return Script{{{head(status, httpc::reason_phrase(status), {"Content-Length: " + std::to_string(body.size())}) + body}}};
}

core::JobSnapshot snapshot(std::string handle, core::JobStatus status = core::JobStatus{core::JobStatus::Running{}},
                           std::optional<std::string> parent = std::nullopt) {
  core::JobSnapshot j;
  j.handle = std::move(handle);
  j.tool_name = "shell_exec";
  j.status = std::move(status);
  if (parent) j.parent = core::ParentRef{core::ParentRef::Subagent{*parent}};
  return j;
}

core::JobsTreeRowV1 row(const core::JobSnapshot& j) { return {core::JobSummaryV1::from_snapshot(j), 0, false, false}; }

// A server that answers by path and records every target.
struct Daemon {
  std::function<Script(const Recorded&)> answer_for;
  std::mutex mutex;
  std::vector<std::string> targets;
  FakeServer server{[this](const Recorded& r) {
    {
      std::lock_guard lock(mutex);
      targets.push_back(r.target);
    }
    return answer_for(r);
  }};
  std::expected<core::JobsWindowResponseV1, TuiTransportError> window(core::JobsWindowRequestV1 request) {
    auto transport = ProductionDaemonTransport::from_base_url(server.url(""), "tok");
    EXPECT_TRUE(transport);
    return run(transport->list_jobs_window(std::move(request)));
  }
};

const std::string kList = [] {
  std::vector<core::JobSnapshot> jobs{snapshot("running_1"), snapshot("done_1", core::JobStatus{core::JobStatus::Completed{0}}),
                                      snapshot("child_1", core::JobStatus{core::JobStatus::Running{}}, "agent_x")};
  return rl::to_json(jobs);
}();

TEST(JobsWindowRetrieval, ADaemonWithoutTheWindowRouteIsAnsweredFromTheJobList) {
  struct Row {
    const char* name;
    core::JobsWindowRequestV1 request;
    std::size_t rows;
    std::size_t snapshots;
  };
  core::JobsWindowRequestV1 active;
  active.filter = core::JobsWindowFilter::Active;
  active.include_snapshots = false;
  const Row rows[] = {
      {"everything", {}, 3, 3},
      {"active only, no snapshots", active, 2, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Daemon d;
    d.answer_for = [](const Recorded& rec) { return rec.target == "/jobs" ? answer(200, kList) : answer(404, ""); };
    auto window = d.window(r.request);
    ASSERT_TRUE(window) << window.error().display();
    EXPECT_EQ(window->start, 0u);
    EXPECT_EQ(window->rows.size(), r.rows);
    EXPECT_EQ(window->total, r.rows);
    EXPECT_EQ(window->snapshots.size(), r.snapshots);
    EXPECT_EQ(window->status_counts.active, 2u);
    EXPECT_EQ(window->status_counts.completed, 1u);
    ASSERT_TRUE(window->active_sidebar);
    EXPECT_EQ(window->active_sidebar->total_jobs, 3u);
    EXPECT_EQ(window->active_sidebar->active_top_level, 1u) << "the child of a sub-agent is not top-level";
    EXPECT_EQ(d.targets.size(), 2u);
  }
}

TEST(JobsWindowRetrieval, AnAnchorTheJobListDoesNotShowIsAnchorNotFound) {
  Daemon d;
  d.answer_for = [](const Recorded& rec) { return rec.target == "/jobs" ? answer(200, kList) : answer(404, ""); };
  core::JobsWindowRequestV1 request;
  request.anchor = "gone";
  auto window = d.window(request);
  ASSERT_FALSE(window);
  EXPECT_TRUE(window.error().is_missing_jobs_anchor());
  EXPECT_EQ(window.error().display(), "unprocessable entity: [anchor_not_found] no visible job with the given anchor");
}

TEST(JobsWindowRetrieval, A404WithAnErrorBodyIsNotFoundAndTheJobListIsNotAsked) {
  Daemon d;
  d.answer_for = [](const Recorded&) {
    return answer(404, rl::to_json(core::ErrorBody{"session_not_found", "no session", std::nullopt}));
  };
  auto window = d.window({});
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().display(), "not found: [session_not_found] no session");
  EXPECT_EQ(d.targets.size(), 1u);
}

TEST(JobsWindowRetrieval, TheSidebarsFirstPageIsCompletedPageByPage) {
  // 2,500 active top-level jobs; the first page has 200 rows, the follow-ups up to 1,000.
  Daemon d;
  d.answer_for = [](const Recorded& rec) {
    const auto query = [&](std::string_view key) -> std::uint64_t {
      const std::string needle = std::string(key) + "=";
      const auto at = rec.target.find(needle);
      return std::stoull(rec.target.substr(at + needle.size()));
    };
    const std::uint64_t offset = query("offset"), limit = query("limit");
    core::JobsWindowResponseV1 page;
    page.start = offset;
    page.total = 2500;
    page.status_counts = {2500, 0, 0, 0};
    for (std::uint64_t i = offset; i < std::min<std::uint64_t>(offset + limit, 2500); ++i) {
      page.rows.push_back(row(snapshot("job_" + std::to_string(i))));
    }
    // The last job of one page comes again at the start of the next.
    if (offset == 1200) page.rows.insert(page.rows.begin(), row(snapshot("job_1199")));
    if (offset == 1200) page.rows.pop_back();
    return answer(200, rl::to_json(page));
  };
  core::JobsWindowRequestV1 request;
  request.filter = core::JobsWindowFilter::Active;
  request.include_snapshots = false;
  request.limit = 200;
  auto window = d.window(request);
  ASSERT_TRUE(window) << window.error().display();
  ASSERT_TRUE(window->active_sidebar);
  EXPECT_EQ(window->active_sidebar->total_jobs, 2500u);
  EXPECT_EQ(window->active_sidebar->active_top_level, 2499u) << "the repeated job counts once";
  EXPECT_EQ(window->rows.size(), 200u) << "the first answer, with the block filled in";
  ASSERT_EQ(d.targets.size(), 4u);
  EXPECT_EQ(d.targets[1], "/jobs/window?offset=200&limit=1000&filter=active&include_snapshots=false");
  EXPECT_EQ(d.targets[2], "/jobs/window?offset=1200&limit=1000&filter=active&include_snapshots=false");
  EXPECT_EQ(d.targets[3], "/jobs/window?offset=2200&limit=1000&filter=active&include_snapshots=false");
}

TEST(JobsWindowRetrieval, APageThatDoesNotLineUpFailsTheWholeCompletion) {
  struct Row {
    const char* name;
    std::uint64_t second_start;
    bool second_empty;
  };
  const Row rows[] = {{"a page starting elsewhere", 150, false}, {"an empty page before the end", 100, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Daemon d;
    d.answer_for = [&](const Recorded& rec) {
      core::JobsWindowResponseV1 page;
      page.total = 300;
      const bool first = rec.target.find("offset=0&") != std::string::npos;
      page.start = first ? 0 : r.second_start;
      if (first || !r.second_empty) {
        for (int i = 0; i < 100; ++i) page.rows.push_back(row(snapshot("j" + std::to_string(page.start + i))));
      }
      return answer(200, rl::to_json(page));
    };
    core::JobsWindowRequestV1 request;
    request.filter = core::JobsWindowFilter::Active;
    request.include_snapshots = false;
    auto window = d.window(request);
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), (TuiTransportError{TuiTransportError::Stream{"invalid active jobs page"}}));
  }
}

TEST(JobsWindowRetrieval, AnAnswerWithTheBlockOrAnotherRequestIsReturnedAsItIs) {
  struct Row {
    const char* name;
    bool block;
    bool sidebar_request;
  };
  const Row rows[] = {{"the sidebar's request, block present", true, true}, {"the viewer's request", false, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Daemon d;
    d.answer_for = [&](const Recorded&) {
      core::JobsWindowResponseV1 page;
      page.total = 500;
      page.rows.push_back(row(snapshot("only")));
      if (r.block) page.active_sidebar = core::ActiveJobsSidebarV1{{}, 7, 9, true};
      return answer(200, rl::to_json(page));
    };
    core::JobsWindowRequestV1 request;
    if (r.sidebar_request) {
      request.filter = core::JobsWindowFilter::Active;
      request.include_snapshots = false;
    }
    auto window = d.window(request);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->active_sidebar.has_value(), r.block);
    EXPECT_EQ(d.targets.size(), 1u);
  }
}

}  // namespace
}  // namespace ow::client
