#include "launch_approvals/launch_approvals.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"

namespace ow::launch_approvals {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(LaunchDigestTest, IsTheHexSha256OfTheBytes) {
  EXPECT_EQ(launch_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LaunchApprovalStoreTest, StoreLivesUnderTheConfigDirectoryByProjectKey) {
  base::TempDir tmp;
  fs::create_directories(tmp / "project");
  fs::create_directory_symlink(tmp / "project", tmp / "link");
  auto a = LaunchApprovalStore::for_project(tmp / "config", tmp / "project");
  auto b = LaunchApprovalStore::for_project(tmp / "config", tmp / "link");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->path(), b->path());
  EXPECT_EQ(a->path().parent_path().parent_path(), tmp / "config" / "projects");
  EXPECT_EQ(a->path().filename(), "launch-approvals.json");
  EXPECT_FALSE(LaunchApprovalStore::for_project(tmp / "config", tmp / "missing"));
}

TEST(LaunchApprovalStoreTest, CheckAnswersOnlyForTheExactKindNameAndBytes) {
  base::TempDir tmp;
  const LaunchApprovalStore store(tmp / "p" / "launch-approvals.json");
  const std::string digest = launch_digest("[]");
  ASSERT_TRUE(store.record("project_hooks", ".ostrawind/hooks.json", digest));
  struct Row {
    const char* what;
    std::string kind, name, digest;
    CheckStatus expected;
  } rows[] = {
      {"approved", "project_hooks", ".ostrawind/hooks.json", digest, CheckStatus::approved},
      {"never seen", "project_hooks", "other/hooks.json", digest, CheckStatus::not_approved},
      {"same name, other bytes", "project_hooks", ".ostrawind/hooks.json", launch_digest("[ ]"),
       CheckStatus::not_approved},
      {"same name, another kind", "mcp_server", ".ostrawind/hooks.json", digest, CheckStatus::not_approved},
  };
  for (const Row& r : rows) EXPECT_EQ(store.check(r.kind, r.name, r.digest).status, r.expected) << r.what;

  const LaunchApprovalStore absent(tmp / "none" / "launch-approvals.json");
  EXPECT_EQ(absent.check("project_hooks", ".ostrawind/hooks.json", digest).status, CheckStatus::not_approved);
  EXPECT_FALSE(fs::exists(tmp / "none")) << "a check creates nothing";

  for (const char* bad : {R"({"version":2})", "not json", R"({"version":2,"approvals":[]})"}) {
    write(tmp / "bad" / "launch-approvals.json", bad);
    const LaunchApprovalStore unreadable(tmp / "bad" / "launch-approvals.json");
    const CheckResult result = unreadable.check("project_hooks", ".ostrawind/hooks.json", digest);
    EXPECT_EQ(result.status, CheckStatus::store_unreadable) << bad;
    EXPECT_FALSE(result.approved());
    EXPECT_TRUE(result.error.starts_with("launch approvals file is unreadable: ")) << result.error;
  }
}

TEST(LaunchApprovalStoreTest, RecordKeepsOneSortedRecordPerKindAndName) {
  base::TempDir tmp;
  const LaunchApprovalStore store(tmp / "projects" / "k" / "launch-approvals.json");
  ASSERT_TRUE(store.record("project_hooks", ".ostrawind/hooks.json", launch_digest("a")));
  ASSERT_TRUE(store.record("mcp_server", "docs", launch_digest("m")));
  ASSERT_TRUE(store.record("lsp_server", "clangd", launch_digest("l")));
  ASSERT_TRUE(store.record("project_hooks", ".ostrawind/hooks.json", launch_digest("b")));

  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->version, 1u);
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& r : loaded->approvals) keys.emplace_back(r.kind, r.name);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{
                      {"lsp_server", "clangd"}, {"mcp_server", "docs"}, {"project_hooks", ".ostrawind/hooks.json"}}));
  EXPECT_EQ(loaded->approvals[2].digest, launch_digest("b"));
  EXPECT_FALSE(store.check("project_hooks", ".ostrawind/hooks.json", launch_digest("a")).approved())
      << "approving new bytes withdraws the old ones";

  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is the record layer's form, with the fields in the documented order.
  const std::string text = read(store.path());
  EXPECT_LT(text.find("\"kind\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"digest\""), text.find("\"approved_at\""));
}

TEST(LaunchApprovalStoreTest, AStoreThatDoesNotParseIsNeverOverwritten) {
  base::TempDir tmp;
  const fs::path file = tmp / "k" / "launch-approvals.json";
  write(file, R"({"version":2})");
  const LaunchApprovalStore store(file);
  auto recorded = store.record("project_hooks", ".ostrawind/hooks.json", launch_digest("x"));
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().display().starts_with("launch approvals file is unreadable: "))
      << recorded.error().display();
  EXPECT_EQ(read(file), R"({"version":2})");
}

TEST(LaunchApprovalStoreTest, ConcurrentSaversLeaveOneValidStore) {
  base::TempDir tmp;
  const fs::path file = tmp / "k" / "launch-approvals.json";
  const std::string digest = launch_digest("[]");
  std::vector<std::thread> savers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&, i] {
      // Each saver opens the store on its own, as two daemons of one project do.
      const LaunchApprovalStore store(file);
      if (!store.record("project_hooks", ".ostrawind/hooks.json", digest)) ++failures;
      if (!store.record("mcp_server", "s" + std::to_string(i), digest)) ++failures;
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto loaded = LaunchApprovalStore(file).load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->approvals.size(), 9u) << "no save was lost and no pair is doubled";
  EXPECT_TRUE(LaunchApprovalStore(file).check("project_hooks", ".ostrawind/hooks.json", digest).approved());
}

}  // namespace
}  // namespace ow::launch_approvals
