#include "daemon/permissions/permission_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "daemon/permissions/permission_monitor/test_support.hpp"
#include "daemon/permissions/session_seed.hpp"

namespace ow::daemon::permissions::permission_store_test {
namespace {

using testing::parse_config;

const config::MapEnvironment& env() {
  static const config::MapEnvironment e(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/u"}});
  return e;
}

TEST(PermissionStore, GrantKeys) {
  auto fs = grant_key(GrantRule{config::FilesystemRule::make(config::FilesystemAccessSet::read_write(), "/tmp/x")},
                      PermissionVerdict::Allow, env());
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->text(), "filesystem|read+write|/tmp/x|allow");
  auto tool = grant_key(GrantRule{config::PermissionRule::name_only("lsp")}, PermissionVerdict::Deny, env());
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->text(), "tool|lsp|null|deny");
  auto broken = grant_key(GrantRule{config::PermissionRule::name_only("a[b")}, PermissionVerdict::Allow, env());
  EXPECT_FALSE(broken);
}

TEST(PermissionStore, OverlayGrants) {
  auto disk = parse_config(R"({"version":2,"allow":[{"tool":"lsp"}]})");
  auto store = PermissionStoreSnapshot::new_with_session_plan_seed(disk, session_seed_permission_config("/w/p", "/w/s"),
                                                                   std::filesystem::path("/w/s"), env());
  ASSERT_TRUE(store);
  auto deny = store->add_overlay_grant(GrantRule{config::PermissionRule::name_only("x")}, PermissionVerdict::Deny,
                                       GrantSource::Human, std::nullopt, 1);
  ASSERT_FALSE(deny);
  EXPECT_EQ(deny.error().display(), "permission overlay grants must be allow verdicts, got Deny");
  // Equal to a disk rule, then to a seed rule: nothing added.
  EXPECT_EQ(store->add_overlay_grant(GrantRule{config::PermissionRule::name_only("lsp")}, PermissionVerdict::Allow,
                                     GrantSource::Human, std::nullopt, 1),
            false);
  EXPECT_EQ(store->add_overlay_grant(GrantRule{config::PermissionRule::name_only("glob")}, PermissionVerdict::Allow,
                                     GrantSource::Human, std::nullopt, 1),
            false);
  const auto out = config::FilesystemRule::make(config::FilesystemCapability::write, "/out{,/**}");
  EXPECT_EQ(store->add_overlay_grant(GrantRule{out}, PermissionVerdict::Allow, GrantSource::Classifier,
                                     core::PersistenceTarget::session, 2),
            true);
  EXPECT_EQ(store->add_overlay_grant(GrantRule{out}, PermissionVerdict::Allow, GrantSource::Human, std::nullopt, 3),
            false);
  EXPECT_TRUE(store->overlay_grants_write("/out/a", "/w/p"));
  EXPECT_TRUE(store->overlay_grants_write("../../out/a", "/w/p"));
  EXPECT_FALSE(store->overlay_grants_write("/other", "/w/p"));

  auto state = store->published_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->effective_config.filesystem.allow.back(), out);
  EXPECT_EQ(state->sources.filesystem_allow.back(),
            (RuleSource{RuleSource::SessionOverlay{GrantSource::Classifier, "filesystem|write|/out{,/**}|allow"}}));
  EXPECT_EQ(state->sources.filesystem_allow[1], (RuleSource{RuleSource::SessionPlanSeed{"/w/s"}}));
  EXPECT_EQ(state->sources.allow.back(), RuleSource::user_config());
  EXPECT_EQ(state->policy->filesystem_evaluator.evaluate(config::FilesystemCapability::write, "/out/x"),
            PermissionVerdict::Allow);
}

TEST(PermissionStore, TheSameRulesCompileOnceUntilAVariableTheyReadChanges) {
  config::MapEnvironment home(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/u"}});
  auto disk = parse_config(R"({"version":2,"filesystem":{"allow":[{"path":"~/docs/**","access":["write"]}]}})");
  auto store = PermissionStoreSnapshot::new_with_seed(disk, config::PermissionFileConfigV2{}, home);
  ASSERT_TRUE(store);
  auto first = store->published_state();
  auto second = store->published_state();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->policy, second->policy) << "the policy the construction compiled is published as is";
  auto allows = [](const PublishedPermissionState& state, std::string_view path) {
    return state.policy->filesystem_evaluator.evaluate(config::FilesystemCapability::write, path) ==
           PermissionVerdict::Allow;
  };
  EXPECT_TRUE(allows(*second, "/home/u/docs/a"));

  home.set("HOME", "/home/v");
  auto moved = store->published_state();
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->policy, first->policy);
  EXPECT_TRUE(allows(*moved, "/home/v/docs/a"));
  EXPECT_FALSE(allows(*moved, "/home/u/docs/a"));
}

TEST(PermissionStore, BrokenRulesFailTheConstruction) {
  auto store = PermissionStoreSnapshot::new_with_seed(parse_config(R"({"version":2,"deny":[{"tool":"a[b"}]})"),
                                                      config::PermissionFileConfigV2{}, env());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().display().starts_with("permission compile failed: invalid permission rule in deny bucket"));
}

TEST(PermissionStore, ReplacingTheDiskRulesKeepsTheSeedAndTheSessionGrants) {
  auto store = PermissionStoreSnapshot::new_with_session_plan_seed(parse_config(R"({"version":2,"allow":[{"tool":"lsp"}]})"),
                                                                   session_seed_permission_config("/w/p", "/w/s"),
                                                                   std::filesystem::path("/w/s"), env());
  ASSERT_TRUE(store);
  const auto out = config::FilesystemRule::make(config::FilesystemCapability::write, "/out{,/**}");
  ASSERT_EQ(store->add_overlay_grant(GrantRule{out}, PermissionVerdict::Allow, GrantSource::Human, std::nullopt, 1), true);
  const std::size_t seed_allows = session_seed_permission_config("/w/p", "/w/s").allow.size();

  const struct {
    const char* name;
    std::optional<config::PermissionFileConfigV2> disk;
    std::expected<bool, std::string> replaced;   // the error's start on failure
    std::vector<std::string> deny;               // the tools denied afterwards
  } rows[] = {
      {"the same rules", parse_config(R"({"version":2,"allow":[{"tool":"lsp"}]})"), true, {}},
      {"a new deny rule", parse_config(R"({"version":2,"allow":[{"tool":"lsp"}],"deny":[{"tool":"x"}]})"), true, {"x"}},
      {"rules that do not compile", parse_config(R"({"version":2,"deny":[{"tool":"a[b"}]})"),
       std::unexpected("permission compile failed"), {"x"}},
      {"no rules at all", std::nullopt, true, {}},
  };
  bool first = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto replaced = store->replace_disk_snapshot(row.disk);
    if (row.replaced) {
      ASSERT_TRUE(replaced) << replaced.error().display();
      EXPECT_EQ(*replaced, !first);
    } else {
      ASSERT_FALSE(replaced);
      EXPECT_TRUE(replaced.error().display().starts_with(row.replaced.error())) << replaced.error().display();
    }
    first = false;
    auto state = store->published_state();
    ASSERT_TRUE(state);
    std::vector<std::string> denied;
    if (state->disk)
      for (const auto& rule : state->disk->deny) denied.push_back(rule.tool);
    EXPECT_EQ(denied, row.deny);
    const bool in_force = std::any_of(state->effective_config.deny.begin(), state->effective_config.deny.end(),
                                      [](const config::PermissionRule& rule) { return rule.tool == "x"; });
    EXPECT_EQ(in_force, !row.deny.empty());
    EXPECT_EQ(state->effective_config.filesystem.allow.back(), out) << "the session's grant stays";
    EXPECT_GE(state->effective_config.allow.size(), seed_allows) << "the seed stays";
  }
}

TEST(PermissionStore, RulesFromFloorContexts) {
  using Floor = core::PermissionCandidateRuleFloorContext;
  struct Case {
    Floor floor;
    std::string expected;   // the rule as JSON, or the error text
  };
  const std::vector<Case> cases{
      {{"lsp", std::nullopt, std::nullopt}, R"({"tool":"lsp"})"},
      {{"shell_exec", "shell_structural", "git push"},
       R"({"tool":"shell_exec","args":{"command_tokens":["git","push"]}})"},
      {{"shell_exec", "shell_structural", "  "}, R"({"tool":"shell_exec","args":{"command":"  "}})"},
      {{"web_fetch", "url", "https://a.dev{,/**}"}, R"({"tool":"web_fetch","args":{"url":"https://a.dev{,/**}"}})"},
      {{"lsp", "path", std::nullopt}, "permission candidate rule is missing a usable subject field"},
      {{"lsp", "weird", "x"}, "permission candidate rule is missing a usable subject field"},
  };
  for (const auto& c : cases) {
    auto rule = rule_from_floor_context(c.floor);
    EXPECT_EQ(rule ? rl::to_json(*rule) : rule.error().display(), c.expected) << c.floor.tool_name;
  }
}

TEST(PermissionStore, GrantRulesDowngradeInvalidPathGlobs) {
  base::log::Capture capture;
  auto grant = grant_rule_from_floor_context({"file_write", "path", "src/[oops"}, env());
  ASSERT_TRUE(grant);
  EXPECT_EQ(std::get<config::FilesystemRule>(*grant),
            config::FilesystemRule::make(config::FilesystemCapability::write, "src/oops"));
  EXPECT_EQ(capture.lines_with_message("downgraded invalid filesystem glob subject to literal").size(), 1u);
  auto empty = grant_rule_from_floor_context({"file_write", "path", "["}, env());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "permission candidate subject became empty after literal glob downgrade");
  auto chdir = grant_rule_from_floor_context({"filesystem_chdir", "path", "/w/x{,/**}"}, env());
  ASSERT_TRUE(chdir);
  EXPECT_EQ(std::get<config::FilesystemRule>(*chdir).access,
            config::FilesystemAccessSet::one(config::FilesystemCapability::chdir));
  auto shell = grant_rule_from_floor_context({"shell_exec", "shell_structural", "make all"}, env());
  ASSERT_TRUE(shell);
  EXPECT_TRUE(std::holds_alternative<config::PermissionRule>(*shell));
}

}  // namespace
}  // namespace ow::daemon::permissions::permission_store_test
