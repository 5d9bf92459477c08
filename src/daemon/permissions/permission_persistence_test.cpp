#include "daemon/permissions/permission_persistence.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs_seam.hpp"
#include "base/test_other_user.hpp"
#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "config/loader/permission_files.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/history/testing.hpp"

namespace ow::daemon::permissions::permission_persistence_test {
namespace {

namespace fs = std::filesystem;
using core::PersistenceTarget;

const config::MapEnvironment& env() {
  static const config::MapEnvironment e(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/u"}});
  return e;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

GrantRule shell_rule(std::string command) {
  core::PermissionCandidateRuleFloorContext floor;
  floor.tool_name = "shell_exec";
  floor.subject_kind = "shell_structural";
  floor.subject = std::move(command);
  return GrantRule{*rule_from_floor_context(floor)};
}
GrantRule write_rule(std::string path) {
  return GrantRule{config::FilesystemRule::make(config::FilesystemCapability::write, std::move(path))};
}

// What the daemon's permission load reads from a project directory.
config::PermissionFileConfigV2 loaded(const fs::path& project) {
  auto rules = config::load_permissions_from_explicit_files(std::nullopt, project);
  EXPECT_TRUE(rules) << rules.error().display();
  return rules ? rules->rules : config::PermissionFileConfigV2{};
}

bool have_pyyaml() { return std::system("/usr/bin/python3 -c 'import yaml' 2>/dev/null") == 0; }

class PermissionPersistence : public ::testing::Test {
 protected:
  fs::path project() const { return dir_.path() / "project" / ".ostrawind"; }
  fs::path global() const { return dir_.path() / "global"; }
  std::expected<std::optional<fs::path>, PermissionStoreError> persist(PersistenceTarget target, const GrantRule& rule) {
    return persist_allow_grant(target, rule, global(), project(), env());
  }
  base::TempDir dir_;
};

TEST_F(PermissionPersistence, EachTargetWritesItsLayersFile) {
  const struct {
    PersistenceTarget target;
    std::optional<fs::path> file;   // relative to the test directory
  } rows[] = {
      {PersistenceTarget::session, std::nullopt},
      {PersistenceTarget::project_local, "project/.ostrawind/permissions.local.yaml"},
      {PersistenceTarget::project, "project/.ostrawind/permissions.yaml"},
      {PersistenceTarget::user_local, "global/permissions.local.yaml"},
      {PersistenceTarget::user, "global/permissions.yaml"},
  };
  for (const auto& row : rows) {
    auto written = persist(row.target, shell_rule("ls -la"));
    ASSERT_TRUE(written) << core::message_form(row.target) << ": " << written.error().display();
    if (!row.file) {
      EXPECT_FALSE(*written);
      continue;
    }
    ASSERT_TRUE(*written);
    EXPECT_EQ(**written, dir_.path() / *row.file);
    struct stat st{};
    ASSERT_EQ(::stat((*written)->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Nothing was written for the session target: only the four files exist.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    if (entry.is_regular_file()) ++files;
  EXPECT_EQ(files, 4u);
  const config::PermissionFileConfigV2 rules = loaded(project());
  ASSERT_EQ(rules.allow.size(), 2u);
  EXPECT_EQ(GrantRule{rules.allow[0]}, shell_rule("ls -la"));
}

TEST_F(PermissionPersistence, MissingDirectoriesNameTheTarget) {
  for (PersistenceTarget target : {PersistenceTarget::project_local, PersistenceTarget::project}) {
    auto r = persist_allow_grant(target, shell_rule("ls"), global(), std::nullopt, env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "permission persistence target " + std::string(core::message_form(target)) + " has no config directory");
  }
  auto r = persist_allow_grant(PersistenceTarget::user_local, shell_rule("ls"), std::nullopt, project(), env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "permission persistence target UserLocal has no config directory");
  EXPECT_FALSE(fs::exists(dir_.path() / "project"));
}

TEST_F(PermissionPersistence, KeepsTheRulesThereAndAddsOneCopy) {
  const fs::path file = project() / "permissions.local.yaml";
  spit(file, "# mine\nversion: 2\ndeny:\n  - tool: shell_exec\n    args: {command: rm -rf /}\n");
  ASSERT_TRUE(persist(PersistenceTarget::project_local, shell_rule("ls")));
  ASSERT_TRUE(persist(PersistenceTarget::project_local, write_rule("/out/**")));
  ASSERT_TRUE(persist(PersistenceTarget::project_local, shell_rule("ls")));
  const config::PermissionFileConfigV2 rules = loaded(project());
  EXPECT_EQ(rules.deny.size(), 1u);
  ASSERT_EQ(rules.allow.size(), 1u);
  EXPECT_EQ(GrantRule{rules.allow[0]}, shell_rule("ls"));
  ASSERT_EQ(rules.filesystem.allow.size(), 1u);
  EXPECT_EQ(GrantRule{rules.filesystem.allow[0]}, write_rule("/out/**"));
  // The rewrite keeps the rules, not the comments.
  EXPECT_EQ(slurp(file).find("# mine"), std::string::npos);
}

TEST_F(PermissionPersistence, AnEmptyOrBlankFileCountsAsNoRules) {
  for (const char* text : {"", " \n\t\n", "# only a comment\n"}) {
    const fs::path file = project() / "permissions.yaml";
    spit(file, text);
    auto r = persist(PersistenceTarget::project, shell_rule("ls"));
    ASSERT_TRUE(r) << r.error().display();
    const config::PermissionFileConfigV2 rules = loaded(project());
    EXPECT_EQ(rules.allow.size(), 1u) << "file " << core::debug_quote(text);
    fs::remove(file);
  }
}

// The loader reads `.yml` as well, and refuses a directory that holds both spellings: an
// approval goes to the spelling already there and never makes a second one.
TEST_F(PermissionPersistence, WritesTheSpellingTheLoaderReads) {
  spit(project() / "permissions.local.yml", "version: 2\n");
  auto r = persist(PersistenceTarget::project_local, shell_rule("ls"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(**r, project() / "permissions.local.yml");
  EXPECT_FALSE(fs::exists(project() / "permissions.local.yaml"));
  EXPECT_EQ(loaded(project()).allow.size(), 1u);

  spit(project() / "permissions.yaml", "version: 2\n");
  spit(project() / "permissions.yml", "version: 2\n");
  auto both = persist(PersistenceTarget::project, shell_rule("ls"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().display(), "permission persistence failed for " + (project() / "permissions.yaml").string() +
                                        ": multiple config files in " + project().string() +
                                        ": [\"permissions.yaml\", \"permissions.yml\"]");
  EXPECT_EQ(slurp(project() / "permissions.yaml"), "version: 2\n");
  EXPECT_EQ(slurp(project() / "permissions.yml"), "version: 2\n");
}

TEST_F(PermissionPersistence, ABrokenFileIsLeftAsItWas) {
  const fs::path file = project() / "permissions.yaml";
  const struct {
    const char* text;
    const char* step;
  } rows[] = {
      {"allow: [\n", "parse failed: "},
      {"version: 7\n", "permission-file parse failed: "},
      {"version: 2\ndeny: [{tool: \"a[b\"}]\n", "permission compile failed: "},
  };
  for (const auto& row : rows) {
    spit(file, row.text);
    auto r = persist(PersistenceTarget::project, shell_rule("ls"));
    ASSERT_FALSE(r) << row.text;
    const std::string prefix = "permission persistence failed for " + file.string() + ": " + row.step;
    EXPECT_EQ(r.error().display().substr(0, prefix.size()), prefix) << r.error().display();
    EXPECT_EQ(slurp(file), row.text);
  }
}

TEST_F(PermissionPersistence, AnUnwritableDirectoryFailsAndWritesNothing) {
  OW_SKIP_WITHOUT_PEER(base::can_run_as_unprivileged(), "root, to drop to an unprivileged user");
  const fs::path file = project() / "permissions.local.yaml";
  spit(file, "version: 2\n");
  ::chmod(file.c_str(), 0644);
  ::chmod(project().c_str(), 0555);
  for (fs::path p = project().parent_path(); p != dir_.path().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  auto out = base::run_as_unprivileged([&] {
    auto r = persist(PersistenceTarget::project_local, shell_rule("ls"));
    return r ? std::string("written") : r.error().display();
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "permission persistence failed for " + file.string() + ": write failed: Permission denied (os error 13)");
  EXPECT_EQ(slurp(file), "version: 2\n");
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(project())) entries += entry.path() != file;
  EXPECT_EQ(entries, 0u);
}

// Two approvals kept at once: both rules are in the file afterwards.
TEST_F(PermissionPersistence, ConcurrentWritersKeepEveryRule) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] { EXPECT_TRUE(persist(PersistenceTarget::project, shell_rule("cmd" + std::to_string(i)))); });
  for (auto& t : writers) t.join();
  EXPECT_EQ(loaded(project()).allow.size(), static_cast<std::size_t>(kWriters));
}

TEST_F(PermissionPersistence, TheWrittenFileIsPlainYaml) {
  OW_SKIP_WITHOUT_PEER(have_pyyaml(), "python3 with PyYAML");
  ASSERT_TRUE(persist(PersistenceTarget::project_local, shell_rule("git status")));
  ASSERT_TRUE(persist(PersistenceTarget::project_local, write_rule("/out/**")));
  const fs::path file = project() / "permissions.local.yaml";
  const std::string check = "/usr/bin/python3 -c 'import sys,yaml; d=yaml.safe_load(open(sys.argv[1])); "
                            "assert d[\"version\"]==2, d; assert d[\"allow\"][0][\"tool\"]==\"shell_exec\", d; "
                            "assert d[\"filesystem\"][\"allow\"][0][\"path\"]==\"/out/**\", d' '" +
                            file.string() + "'";
  EXPECT_EQ(std::system(check.c_str()), 0) << slurp(file);
}

// Kills its own process just before file-system call n.
class KillAt final : public history::testing::TrackingFileSystem {
 public:
  explicit KillAt(int n) : n_(n) {}

 protected:
  Action before(const Call&) override {
    if (++calls_ == n_) ::kill(::getpid(), SIGKILL);
    return {};
  }

 private:
  int n_;
  int calls_ = 0;
};

// A child adds a rule and is killed before call n, for every n until one run finishes: after
// each kill the file loads and holds the old rules or the new ones.
TEST_F(PermissionPersistence, AKilledWriterLeavesTheOldFileOrTheNew) {
  const fs::path file = project() / "permissions.local.yaml";
  const std::string old_text = "version: 2\nallow:\n  - tool: lsp\n";
  int kills = 0;
  for (int n = 1; n < 100; ++n) {
    fs::remove_all(project());
    spit(file, old_text);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillAt seam(n);
      const base::ScopedFileSystem scoped(seam);
      ::_exit(persist(PersistenceTarget::project_local, shell_rule("ls")) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const config::PermissionFileConfigV2 rules = loaded(project());
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(rules.allow.size(), 2u);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ++kills;
    EXPECT_TRUE(rules.allow.size() == 1u || rules.allow.size() == 2u) << "call " << n << ": " << slurp(file);
  }
  EXPECT_GE(kills, 4) << "the temporary file's open, write and sync, the rename and the directory sync";
}

}  // namespace
}  // namespace ow::daemon::permissions::permission_persistence_test
