// The jobs window against a python3 stand-in daemon without the window route: the transport
// the viewer and the sidebar read through falls back to the older job list for a 404 without
// an error body, and leaves a 404 with one alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/test_peers.hpp"
#include "client/daemon_transport.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "rt/rt.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

core::JobSnapshot snapshot(std::string handle, core::JobStatus status, core::KnownJobKind kind = core::KnownJobKind::Shell) {
  core::JobSnapshot j;
  j.handle = std::move(handle);
  j.tool_name = "shell_exec";
  j.kind = kind;
  j.status = std::move(status);
  return j;
}

class jobs_window_fallback : public ::testing::Test, public SpawnTree {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void serve(std::string_view mode) {
    OW_SKIP_WITHOUT_PEER(run_shell("command -v python3").status == 0, "python3");
    const std::vector<core::JobSnapshot> jobs{
        snapshot("shell_exec:build-1", core::JobStatus{core::JobStatus::Running{}}),
        snapshot("shell_exec:done-2", core::JobStatus{core::JobStatus::Completed{0}}),
        snapshot("tool_flow:flow-3", core::JobStatus{core::JobStatus::Completed{0}}, core::KnownJobKind::ToolFlow)};
    spit(dir_ / "jobs.json", rl::to_json(jobs));
    const std::string port_file = (dir_ / "port").string(), jobs_file = (dir_ / "jobs.json").string();
    log_ = dir_ / "requests.log";
    const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/jobs_stand_in_daemon.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), port_file.c_str(), log_.c_str(), std::string(mode).c_str(),
               jobs_file.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(port_file);
    in >> port_;
    ASSERT_GT(port_, 0) << "the stand-in did not start";
  }
  std::expected<core::JobsWindowResponseV1, client::TuiTransportError> window(core::JobsWindowRequestV1 request) {
    auto transport = client::ProductionDaemonTransport::from_base_url("http://127.0.0.1:" + std::to_string(port_), "tok");
    EXPECT_TRUE(transport);
    rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
    return runtime.block_on(transport->list_jobs_window(std::move(request)));
  }
  std::vector<std::string> requests() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  fs::path log_;
};

TEST_F(jobs_window_fallback, AnEmpty404ListsTheOlderJobListsRows) {
  serve("empty");
  auto all = window({});
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->rows.size(), 3u);
  EXPECT_EQ(all->start, 0u);
  EXPECT_EQ(all->total, 3u);
  EXPECT_EQ(all->snapshots.size(), 3u) << "the viewer's job list";
  EXPECT_EQ(all->status_counts.completed, 2u);
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "GET /jobs/window?offset=0&limit=200&filter=all&include_snapshots=true", "GET /jobs"}));

  core::JobsWindowRequestV1 searched;
  searched.search = "flow";
  auto found = window(searched);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->rows.size(), 1u);
  EXPECT_EQ(found->rows[0].summary.handle, "tool_flow:flow-3");

  core::JobsWindowRequestV1 anchored;
  anchored.anchor = "shell_exec:gone-9";
  auto missing = window(anchored);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_missing_jobs_anchor());
  EXPECT_NE(missing.error().display().find("anchor_not_found"), std::string::npos) << missing.error().display();
}

TEST_F(jobs_window_fallback, A404WithAnErrorBodyDoesNotReadTheJobList) {
  serve("error-body");
  auto window_answer = window({});
  ASSERT_FALSE(window_answer);
  EXPECT_EQ(window_answer.error().display(), "not found: [session_not_found] no session");
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /jobs/window?offset=0&limit=200&filter=all&include_snapshots=true"}));
}

}  // namespace
}  // namespace ow::e2e
