#include "daemon/routes/lsp_status.hpp"

#include <gtest/gtest.h>

#include "base/record/api.hpp"

namespace ow::daemon::routes {
namespace {

using lsp::pool::EntryState;
using lsp::pool::ServerKey;

lsp::CatalogAvailability availability(std::string id, std::vector<std::string> dirs, bool available) {
  lsp::CatalogAvailability a;
  a.selection.id = id;
  a.selection.command = id + "-bin";
  a.selection.file_types = {id + "-ext"};
  a.selection.language_id = id + "-lang";
  a.marker_dirs = std::move(dirs);
  a.available = available;
  return a;
}

core::LspActiveServer active(std::string id, std::string cwd) {
  core::LspActiveServer a;
  a.server_id = std::move(id);
  a.command = a.server_id;
  a.cwd = std::move(cwd);
  a.state = core::LspPoolStateKnown::active;
  return a;
}

TEST(LspStatus, CatalogListsSkipActiveAndUnmarkedServers) {
  const std::vector<lsp::CatalogAvailability> catalog = {
      availability("alpha", {"."}, true),      // marker in the project directory
      availability("beta", {"sub", "."}, false),
      availability("gamma", {}, true),         // no marker in the project
      availability("delta", {"."}, true),      // has a pool entry
      availability("eps", {"deep/er"}, true),
  };
  const core::LspStatusResponse r =
      assemble_lsp_status_with_history({active("delta", "/p"), active("beta2", "/p")}, catalog, {});
  ASSERT_EQ(r.installed.size(), 2u);
  EXPECT_EQ(r.installed[0].server_id, "alpha");
  EXPECT_EQ(r.installed[0].marker_dir, std::nullopt);
  EXPECT_EQ(r.installed[0].command, "alpha-bin");
  EXPECT_EQ(r.installed[0].language_id, "alpha-lang");
  EXPECT_EQ(r.installed[1].server_id, "eps");
  EXPECT_EQ(r.installed[1].marker_dir, "deep/er");
  ASSERT_EQ(r.missing.size(), 1u);
  EXPECT_EQ(r.missing[0].server_id, "beta");
  EXPECT_EQ(r.missing[0].marker_dir, "sub");
  EXPECT_EQ(r.missing[0].superseded_by, std::nullopt);
}

TEST(LspStatus, ActiveAndHistoryAreSortedBytewise) {
  const LspFailureGroups failures = {
      {lsp::pool::FailureIdentity("zed", "zed", "/a"), {lsp::pool::FailureEvent{}}},
      {lsp::pool::FailureIdentity("abc", "abc", "/b"), {lsp::pool::FailureEvent{}}},
      {lsp::pool::FailureIdentity("abc", "abc", "/a"), {lsp::pool::FailureEvent{}, lsp::pool::FailureEvent{}}},
  };
  const core::LspStatusResponse r = assemble_lsp_status_with_history(
      {active("b", "/z"), active("B", "/z"), active("b", "/a"), active("a", "/q")}, {}, failures);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& a : r.active) order.emplace_back(a.server_id, a.cwd);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::string>>{{"B", "/z"}, {"a", "/q"}, {"b", "/a"}, {"b", "/z"}}));
  ASSERT_EQ(r.failure_history.size(), 3u);
  EXPECT_EQ(r.failure_history[0].root, "/a");
  EXPECT_EQ(r.failure_history[0].server_id, "abc");
  EXPECT_EQ(r.failure_history[0].events.size(), 2u);
  EXPECT_EQ(r.failure_history[1].root, "/b");
  EXPECT_EQ(r.failure_history[2].server_id, "zed");
}

TEST(LspStatus, EmptyAnswerLeavesOutTheHistory) {
  EXPECT_EQ(rl::to_json(assemble_lsp_status_with_history({}, {}, {})), R"({"active":[],"installed":[],"missing":[]})");
}

TEST(LspStatus, PoolEntryBecomesAnActiveServer) {
  const ServerKey key = ServerKey::make("clangd", "/proj");
  const auto until = lsp::pool::WallTime{} + std::chrono::seconds(1'700'000'000);
  struct Case {
    const char* name;
    LspEntryStatus entry;
    std::string command;
    std::string cwd;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"running", {"clangd", "clangd --x", "/proj/sub", EntryState::active, std::nullopt, std::nullopt}, "clangd --x",
       "/proj/sub", false},
      {"empty command and cwd fall back to the key", {"clangd", "", "", EntryState::spawning, std::nullopt, std::nullopt},
       "clangd", "/proj", false},
      {"failed", {"clangd", "false", "/proj", EntryState::failed, "server exited", until}, "false", "/proj", true},
      {"invalid UTF-8 in the directory", {"clangd", "c", "/p\xff", EntryState::retiring, std::nullopt, std::nullopt}, "c",
       "/p\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::LspActiveServer a = pool_status_to_active(key, c.entry);
    EXPECT_EQ(a.server_id, "clangd");
    EXPECT_EQ(a.command, c.command);
    EXPECT_EQ(a.cwd, c.cwd);
    EXPECT_EQ(a.failure.has_value(), c.failed);
    EXPECT_EQ(a.negative_cache_until.has_value(), c.failed);
    if (c.failed) {
      EXPECT_EQ(*a.failure, "server exited");
      EXPECT_EQ(rl::to_json(*a.negative_cache_until), "\"2023-11-14T22:13:20Z\"");
    }
  }
}

}  // namespace
}  // namespace ow::daemon::routes
