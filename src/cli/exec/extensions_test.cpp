// The contract every implementation of the exec extension seams keeps.
#include "cli/exec/extensions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/log/log.hpp"
#include "launch_approvals/launch_approvals.hpp"
#include "rt/rt.hpp"

namespace ow::cli::exec {
namespace {

namespace fs = std::filesystem;

struct Implementation {
  const char* name;
  std::function<ExecExtensions()> make;
};

class ExecExtensionsContract : public ::testing::TestWithParam<Implementation> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-exec-ext-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "global");
    fs::create_directories(root_ / "project");
    extensions_ = GetParam().make();
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  ExecExtensions extensions_;
};

TEST_P(ExecExtensionsContract, NoHookFilesGiveAnEmptyDispatcher) {
  auto loaded = extensions_.hooks->load(root_ / "global", root_, root_ / "project");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->dispatcher->entries().empty());
}

TEST_P(ExecExtensionsContract, AHookFileIsNeverIgnored) {
  for (const fs::path& dir : {root_ / "global", root_ / "project"}) {
    std::ofstream(dir / "hooks.json") << R"({"hooks":{"pre_tool_use":[{"name":"deny-rm","command":"exit 2"}]}})";
    auto loaded = extensions_.hooks->load(root_ / "global", root_, root_ / "project");
    if (loaded) {
      EXPECT_FALSE(loaded->dispatcher->entries().empty()) << dir << ": a loader that accepts the file runs its hooks";
    } else {
      EXPECT_EQ(loaded.error().kind(), ExecError::Kind::HookLoad) << dir;
    }
    fs::remove(dir / "hooks.json");
  }
}

TEST_P(ExecExtensionsContract, AServerThatCannotStartIsOneWarningAndADisabledOneStaysOff) {
  base::log::Capture capture;
  rt::Runtime runtime;
  ExecMcpRequest request;
  config::McpServerConfig missing;
  missing.transport.v = config::McpStdioTransport{.command = (root_ / "no-such-server").string()};
  config::McpServerConfig off = missing;
  off.default_enabled = false;
  request.servers = {{"docs", missing}, {"off", off}};
  request.session_dir = root_;
  request.project_root = root_;
  const ExecMcpConnected connected = runtime.block_on(extensions_.mcp->connect_enabled(request));
  ASSERT_TRUE(connected.session);
  EXPECT_TRUE(connected.session->connected_servers().empty());
  EXPECT_TRUE(connected.session->tools().empty());
  ASSERT_EQ(connected.warnings.size(), 1u) << "a disabled server is never started";
  EXPECT_TRUE(connected.warnings[0].starts_with("Warning: MCP server 'docs' did not connect: reconnect failed: failed to "
                                                "spawn child process: "))
      << connected.warnings[0];
  const auto lines = capture.lines_with_message("exec MCP reconnect did not reach Connected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"server\":\"docs\""), std::string::npos) << lines[0];
  runtime.block_on(connected.session->close());
}

TEST_P(ExecExtensionsContract, NothingPendingSettlesAtOnce) {
  rt::TestRuntime runtime;
  const auto failures = runtime.block_on(extensions_.drain_waits->settle(rt::Instant{}));
  EXPECT_TRUE(failures.empty());
}

INSTANTIATE_TEST_SUITE_P(Implementations, ExecExtensionsContract,
                         ::testing::Values(Implementation{"default", default_exec_extensions}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExecHookLoaderTest, AnUnapprovedProjectHookFileRefusesTheRunAndAnApprovedOneLoads) {
  const fs::path dir = fs::temp_directory_path() / ("ow-exec-hooks-" + std::to_string(::getpid()));
  fs::create_directories(dir / "global");
  fs::create_directories(dir / "project" / ".ostrawind");
  std::ofstream(dir / "global" / "hooks.json") << R"([{"name":"g","event":"stop","handler":{"bash":"true"}}])";
  const auto loader = default_exec_extensions().hooks;
  auto global = loader->load(dir / "global", dir / "project", dir / "project" / ".ostrawind");
  ASSERT_TRUE(global) << global.error().display();
  EXPECT_EQ(global->dispatcher->entries().size(), 1u);

  const std::string project = R"(["!g",{"name":"p","event":"stop","handler":{"bash":"true"}}])";
  std::ofstream(dir / "project" / ".ostrawind" / "hooks.json") << project;
  auto refused = loader->load(dir / "global", dir / "project", dir / "project" / ".ostrawind");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "hook load failed: project hooks in " +
                                           (dir / "project" / ".ostrawind" / "hooks.json").string() +
                                           " are not approved; start `ostrawind` in this project and approve them");

  auto store = launch_approvals::LaunchApprovalStore::for_project(dir / "global", dir / "project");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->record("project_hooks", ".ostrawind/hooks.json", launch_approvals::launch_digest(project)));
  auto approved = loader->load(dir / "global", dir / "project", dir / "project" / ".ostrawind");
  fs::remove_all(dir);
  ASSERT_TRUE(approved) << approved.error().display();
  const auto entries = approved->dispatcher->entries();
  ASSERT_EQ(entries.size(), 1u) << "the negation removed the global hook";
  EXPECT_EQ(entries[0].name, "p");
}

}  // namespace
}  // namespace ow::cli::exec
