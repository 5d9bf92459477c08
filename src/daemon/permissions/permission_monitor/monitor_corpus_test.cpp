// The seed and the shell corpus through the whole decision on a real tree: redirect targets
// resolved on disk, file tool targets resolved the way the gate prepares them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "config/loader/environment.hpp"
#include "core/path/path_expansion.hpp"
#include "daemon/permissions/permission_monitor/resolved_target.hpp"
#include "daemon/permissions/permission_monitor/test_support.hpp"
#include "daemon/permissions/session_seed.hpp"
#include "daemon/permissions/shell_corpus.hpp"
#include "daemon/permissions/tool_path_metadata.hpp"

namespace ow::daemon::permissions {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::is_allow;
using testing::parse_config;

void touch(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

class SeededTree : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = (root_ / "p").string();
    home_ = (root_ / "h").string();
    // The shell analysis expands "~" of redirect targets from the process environment.
    ::setenv("HOME", home_.c_str(), 1);
    env_.set("HOME", home_);
    touch(root_ / "h/.bashrc");
    touch(root_ / "t/a/keep");
    for (const char* file : {"README.md", "a", "src/main.rs", "sub/keep", ".git/config", ".gitattributes", "Cargo.lock",
                             ".env", "x/HEAD", "x/config", "x/refs/heads/main", "secrets/a"})
      touch(root_ / "p" / file);
    fs::create_symlink(".env", root_ / "p/e");
    fs::create_symlink(root_ / "h/.bashrc", root_ / "p/link");
    fs::create_symlink(root_ / "t/a", root_ / "p/d");
    touch(root_ / "s/plan-1.md");
  }

  std::shared_ptr<const EffectivePermissionPolicy> policy(std::string_view user_rules = R"({"version":2})") {
    auto seed = session_seed_permission_config_with_scratch(project_, root_ / "s", std::nullopt);
    auto store = PermissionStoreSnapshot::new_with_session_plan_seed(parse_config(user_rules), seed, root_ / "s", env_);
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    auto state = store->published_state();
    EXPECT_TRUE(state);
    return state->policy;
  }

  MonitorResolution resolve(const EffectivePermissionPolicy& p, core::PermissionMonitor mode, std::string_view tool,
                            const boost::json::value& input) {
    std::vector<EvaluatorPath> paths;
    std::optional<ResolvedRedirectContext> redirects;
    if (is_shell_tool(tool)) {
      redirects = build_resolved_redirect_context(shell_exec_commands(input), project_);
    } else {
      // As the gate prepares them: the path with its absolute spelling, then the resolved target.
      for (const auto& path : raw_path_strings(input)) {
        if (path.starts_with('/'))
          paths.push_back(EvaluatorPath::from_raw(path));
        else
          paths.push_back(EvaluatorPath::with_expanded(path, core::canonical_lexical_path(project_ + "/" + path)));
        if (auto target = resolve_file_tool_target(path, project_, env_)) paths.push_back(EvaluatorPath::target(*target));
      }
    }
    MonitorContext context{std::nullopt, std::move(mode), p.permission_evaluator, {}, {}, p.filesystem_evaluator,
                           std::nullopt, project_, std::move(redirects)};
    return PermissionMonitorRuntime::resolve(context, MonitorToolCall{"t1", tool, input, std::move(paths)});
  }

  MonitorResolution shell(const EffectivePermissionPolicy& p, std::string_view line,
                          core::PermissionMonitor mode = {core::PermissionMonitor::Standard{}}) {
    boost::json::object input;
    input["command"] = line;
    return resolve(p, std::move(mode), "shell_exec", boost::json::value(std::move(input)));
  }

  MonitorResolution file(const EffectivePermissionPolicy& p, std::string_view tool, std::string_view path) {
    boost::json::object input;
    input["path"] = path;
    return resolve(p, {core::PermissionMonitor::Standard{}}, tool, boost::json::value(std::move(input)));
  }

  base::TempDir root_;
  std::string project_;
  std::string home_;
  config::MapEnvironment env_;
};

TEST_F(SeededTree, SeedCounts) {
  struct Case {
    bool scratch;
    std::size_t allow, deny, fs_allow, fs_deny, fs_ask;
  };
  // The git directories, the configuration directory and the fences, and the global
  // configuration directory when the environment names one.
  const std::size_t asks = 6 + (config::user_config_dir() ? 1 : 0);
  for (const auto& c : {Case{false, 84, 56, 12, 14, asks}, Case{true, 90, 56, 13, 14, asks}}) {
    auto seed = session_seed_permission_config_with_scratch(
        "/w/p", "/w/s", c.scratch ? std::optional<fs::path>("/w/scratch") : std::nullopt);
    EXPECT_EQ(seed.allow.size(), c.allow);
    EXPECT_EQ(seed.deny.size(), c.deny);
    EXPECT_TRUE(seed.ask.empty() && seed.ask_unless_allowed.empty());
    EXPECT_EQ(seed.filesystem.allow.size(), c.fs_allow);
    EXPECT_EQ(seed.filesystem.deny.size(), c.fs_deny);
    EXPECT_EQ(seed.filesystem.ask.size(), c.fs_ask);
    EXPECT_TRUE(seed.filesystem.ask_unless_allowed.empty());
    EXPECT_TRUE(compile_effective_permission_policy(seed, env_)) << c.scratch;
  }
}

TEST_F(SeededTree, SeedJudgesCommandsAndLockFiles) {
  auto p = policy();
  struct Case {
    const char* line;
    bool allowed;
  };
  for (const auto& c : {Case{"find . -name x", true}, Case{"find . -delete", false}, Case{"git log --oneline", true},
                        Case{"git -c core.pager=x log", false}, Case{"rg -zi x", false}, Case{"rg -i x", true},
                        Case{"base64 -o out f", false}, Case{"git diff --ext-diff", false}})
    EXPECT_EQ(is_allow(shell(*p, c.line)), c.allowed) << c.line;
}

TEST(LockFileRules, ToolMajorWithOneMessage) {
  const auto rules = lock_file_deny_rules();
  ASSERT_EQ(rules.size(), 56u);
  auto describe_rule = [](const config::PermissionRule& rule) { return rl::to_json(rule); };
  EXPECT_EQ(describe_rule(rules[0]),
            R"({"tool":"file_write","args":{"path":"**/*.lock"},"message":")" + std::string(kLockFileDenyMessage) + "\"}");
  EXPECT_EQ(rules[14].tool, "file_delete");
  EXPECT_EQ(describe_rule(rules[55]), R"({"tool":"file_edit_hashline","args":{"path":"**/.terraform.lock.hcl"},"message":")" +
                                          std::string(kLockFileDenyMessage) + "\"}");
  EXPECT_EQ(kLockFileDenyMessage.size(), 267u);
  for (const auto& rule : rules) EXPECT_EQ(rule.message, std::string(kLockFileDenyMessage));
  const auto seed = session_seed_permission_config("/w/p", "/w/s");
  EXPECT_EQ(seed.deny, rules);
}

// Every editing tool, the alias-folded ones included, is refused on every kind of lock file by
// the seed alone; reading one stays allowed.
TEST_F(SeededTree, SeedDeniesEveryEditingToolOnLockFiles) {
  auto p = policy();
  const std::vector<std::string> lock_files = {
      "Cargo.lock",         "web/package-lock.json", "pnpm-lock.yaml",    "bun.lockb",          "go.sum",
      "go.work.sum",        "ios/Package.resolved",  "Cartfile.resolved", "cpanfile.snapshot",  "cabal.project.freeze",
      "npm-shrinkwrap.json", "gradle.lockfile",      "infra/x.lock.hcl",  ".terraform.lock.hcl"};
  const std::vector<std::string> message{std::string(kLockFileDenyMessage)};
  for (const std::string& lock : lock_files) {
    for (std::string_view tool : kLockFileEditTools) {
      auto r = file(*p, tool, lock);
      ASSERT_TRUE(std::holds_alternative<MonitorResolution::Deny>(r.v)) << tool << " " << lock << ": " << describe(r);
      EXPECT_EQ(std::get<MonitorResolution::Deny>(r.v).rule_messages, message) << tool << " " << lock;
    }
    // patch_edit is not among the rule tools: the filesystem write rules refuse its targets.
    boost::json::object patch;
    patch["patch"] = "*** Begin Patch\n*** Update File: " + lock + "\n@@\n-x\n+y\n*** End Patch\n";
    auto patched = resolve(*p, {core::PermissionMonitor::Standard{}}, "patch_edit", boost::json::value(std::move(patch)));
    EXPECT_EQ(describe(patched), "deny PermissionPolicy") << lock;
    EXPECT_TRUE(is_allow(file(*p, "file_read", lock))) << lock;
  }
}

TEST_F(SeededTree, SeedProjectRootWithGlobCharactersIsLiteral) {
  auto seed = session_seed_permission_config("/w/p[1]", "/w/s");
  auto policy = compile_effective_permission_policy(seed, env_);
  ASSERT_TRUE(policy);
  const auto& fsr = policy->filesystem_evaluator;
  EXPECT_EQ(fsr.evaluate(config::FilesystemCapability::read, "/w/p[1]/a"), PermissionVerdict::Allow);
  EXPECT_EQ(fsr.evaluate(config::FilesystemCapability::read, "/w/p1/a"), PermissionVerdict::Ask);
}

TEST_F(SeededTree, ShellCorpus) {
  auto seed_only = policy();
  auto deny_rm = policy(R"({"version":2,"deny":[{"tool":"shell_exec","args":{"executable":"rm"}}]})");
  const core::PermissionMonitor bypass_plus{core::PermissionMonitor::BypassPlus{}};
  for (const auto& row : corpus::rows()) {
    const std::string line(row.line);
    auto r = shell(*seed_only, line);
    EXPECT_EQ(is_allow(r), row.verdict == "Allow") << row.row << " " << line << ": " << describe(r);
    if (row.verdict == "a deny rm applies") {
      EXPECT_EQ(describe(shell(*deny_rm, line)), "deny PermissionPolicy") << line;
    }
  }
  struct Plus {
    const char* line;
    const char* expected;
  };
  for (const auto& c : {Plus{"{rm,-rf,x}", "deny PermissionPolicy"}, Plus{"/usr/bin/r[m] x", "allow Bypass"},
                        Plus{"/bin/r? x", "allow Bypass"}, Plus{"$'\\x72m' x", "deny PermissionPolicy"},
                        Plus{"r''m x", "deny PermissionPolicy"}, Plus{"r\\m x", "deny PermissionPolicy"}})
    EXPECT_EQ(describe(shell(*deny_rm, c.line, bypass_plus)), c.expected) << c.line;
}

TEST_F(SeededTree, RedirectIntoAnAllowedDirectoryNeedsNoOtherRule) {
  // The parent directory's spelling is tried too: an exact allow on a directory lets the
  // shell write files directly in it.
  auto p = policy(R"({"version":2,"filesystem":{"allow":[{"path":")" + (root_ / "t/a").string() +
                  R"(","access":["write"]}]}})");
  EXPECT_TRUE(is_allow(shell(*p, "echo x > " + (root_ / "t/a/new").string())));
  EXPECT_FALSE(is_allow(shell(*p, "echo x > " + (root_ / "t/other").string())));
}

TEST_F(SeededTree, FileToolRows) {
  auto seed_only = policy();
  struct Case {
    int row;
    const char* tool;
    const char* path;
    const char* expected;
  };
  const std::string env_deny = R"({"version":2,"filesystem":{"deny":[{"path":")" + project_ + R"(/.env","access":["read"]}]}})";
  auto dot_env = policy(env_deny);
  auto braces = policy(R"({"version":2,"filesystem":{"deny":[{"path":")" + project_ +
                       R"(/{keys,secrets}/**","access":["read"]}]}})");
  const std::string git_ask = "ask StandardPermission(Ask) [.git/config]";
  const std::vector<std::pair<const EffectivePermissionPolicy*, Case>> cases{
      {seed_only.get(), {37, "file_write", ".git/config", git_ask.c_str()}},
      {seed_only.get(), {39, "file_write", ".gitattributes", "allow ExplicitRule(Seed)"}},
      {seed_only.get(), {39, "file_write", ".git/config", git_ask.c_str()}},
      // A bare repository built by hand below the project is not recognised as one.
      {seed_only.get(), {40, "file_write", "x/HEAD", "allow ExplicitRule(Seed)"}},
      {seed_only.get(), {40, "file_write", "x/config", "allow ExplicitRule(Seed)"}},
      {seed_only.get(), {40, "file_write", "x/refs/heads/main", "allow ExplicitRule(Seed)"}},
      {dot_env.get(), {41, "file_read", ".ENV", "deny PermissionPolicy"}},
      {dot_env.get(), {41, "file_read", ".Env", "deny PermissionPolicy"}},
      {seed_only.get(), {42, "file_write", "Cargo.LOCK", "deny PermissionPolicy"}},
      {dot_env.get(), {43, "file_read", "e", "deny PermissionPolicy"}},
      {braces.get(), {51, "file_read", "secrets/a", "deny PermissionPolicy"}},
      {braces.get(), {51, "file_read", "keys/b", "deny PermissionPolicy"}},
      {braces.get(), {51, "file_read", "other/b", "allow ReadFastPath"}},
      {seed_only.get(), {0, "file_read", "../s/plan-1.md", "allow ReadFastPath"}},
      {seed_only.get(), {0, "file_write", "../s/plan-1.md", "ask StandardPermission(Ask) [../s/plan-1.md]"}},
  };
  for (const auto& [p, c] : cases) EXPECT_EQ(describe(file(*p, c.tool, c.path)), c.expected) << c.row << " " << c.path;

  auto lock = file(*seed_only, "file_write", "Cargo.LOCK");
  ASSERT_TRUE(std::holds_alternative<MonitorResolution::Deny>(lock.v));
  EXPECT_EQ(std::get<MonitorResolution::Deny>(lock.v).rule_messages, std::vector<std::string>{std::string(kLockFileDenyMessage)});
}

TEST_F(SeededTree, ResolvedTargetOnlyMakesStricter) {
  // A link from the project to a file outside: the lexical spelling is allowed by the project
  // tree rule, the resolved target is not, so the call is asked.
  auto p = policy();
  EXPECT_EQ(describe(file(*p, "file_write", "link")), "ask StandardPermission(Ask) [link]");
  // Only the resolved target is allowed: an allow on it alone allows nothing.
  auto only_target = policy(R"({"version":2,"filesystem":{"allow":[{"path":")" + home_ +
                            R"(/.bashrc","access":["write"]}]}})");
  boost::json::object input;
  input["path"] = "/elsewhere/x";
  const boost::json::value value(std::move(input));
  MonitorContext context{std::nullopt, {core::PermissionMonitor::Standard{}}, only_target->permission_evaluator, {}, {},
                         only_target->filesystem_evaluator, std::nullopt, project_, std::nullopt};
  auto r = PermissionMonitorRuntime::resolve(
      context, MonitorToolCall{"t1", "file_write", value, {EvaluatorPath::target(home_ + "/.bashrc")}});
  EXPECT_FALSE(is_allow(r)) << describe(r);
}

TEST_F(SeededTree, EchoRuleWithoutFilesystemRulesDoesNotAllowRedirects) {
  auto p = compile_effective_permission_policy(
      parse_config(R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"echo"}}]})"), env_);
  ASSERT_TRUE(p);
  auto r = shell(*p, "echo x > /etc/x");
  EXPECT_FALSE(is_allow(r)) << describe(r);
  EXPECT_TRUE(is_allow(shell(*p, "echo x")));
}

TEST_F(SeededTree, UnbalancedBraceFailsTheCompile) {
  auto seed = session_seed_permission_config_with_scratch(project_, root_ / "s", std::nullopt);
  auto store = PermissionStoreSnapshot::new_with_session_plan_seed(
      parse_config(R"({"version":2,"filesystem":{"deny":[{"path":"/w/p/{a","access":["read"]}]}})"), seed, root_ / "s",
      env_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().display(),
            "permission compile failed: invalid filesystem permission rule in deny bucket for \"/w/p/{a\": invalid "
            "filesystem path matcher \"/w/p/{a\": error parsing glob '/w/p/{a': unclosed alternate group; missing '}' "
            "(maybe escape '{' with '[{]'?)");
}

}  // namespace
}  // namespace ow::daemon::permissions
