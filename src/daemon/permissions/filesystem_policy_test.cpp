#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/permissions/effective_policy.hpp"
#include "daemon/permissions/permission_monitor/test_support.hpp"

namespace ow::daemon::permissions {
namespace {

using testing::parse_config;
using C = config::FilesystemCapability;
using V = PermissionVerdict;

const config::MapEnvironment& env() {
  static const config::MapEnvironment e(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/u"}});
  return e;
}

FilesystemEvaluator compile(std::string_view json) {
  auto e = FilesystemEvaluator::from_config(parse_config(json), env());
  EXPECT_TRUE(e) << json;
  return e ? *e : FilesystemEvaluator{};
}

TEST(FilesystemEvaluator, Verdicts) {
  struct Case {
    const char* rules;
    C capability;
    const char* path;
    V expected;
  };
  constexpr const char* kRepo = R"({"version":2,"filesystem":{
      "allow":[{"path":"/repo{,/**}","access":["read","write"]}],"deny":[{"path":"/repo/.env","access":["read"]}]}})";
  constexpr const char* kLift = R"({"version":2,"filesystem":{
      "allow":[{"path":"/repo/out/log.txt","access":["write"]}],
      "ask-unless-allowed":[{"path":"/repo{,/**}","access":["write"]}]}})";
  constexpr const char* kNoLift = R"({"version":2,"filesystem":{
      "allow":[{"path":"/repo/*.md","access":["read"]}],"ask-unless-allowed":[{"path":"/repo/README.md","access":["read"]}]}})";
  const Case cases[] = {
      {R"({"version":2})", C::read, "/a", V::Ask},
      {kRepo, C::read, "/repo/.env", V::Deny},
      {kRepo, C::write, "/repo/.env", V::Allow},
      {kRepo, C::read, "/repo/src/a.rs", V::Allow},
      {kRepo, C::read, "/repo", V::Allow},
      {kRepo, C::read, "/repo/src/../.env", V::Deny},
      {kRepo, C::chdir, "/repo", V::Ask},
      {kLift, C::write, "/repo/out/log.txt", V::Allow},
      {kLift, C::write, "/repo/out/other.txt", V::Ask},
      {kNoLift, C::read, "/repo/README.md", V::Ask},
      {R"({"version":2,"filesystem":{"allow":[{"path":"$HOME/notes{,/**}","access":["read"]}]}})", C::read,
       "~/notes/a.md", V::Allow},
      {R"({"version":2,"filesystem":{"allow":[{"path":"/repo/../etc/passwd","access":["read"]}]}})", C::read,
       "/etc/passwd", V::Allow},
      {R"({"version":2,"filesystem":{"deny":[{"path":"/w/p/{keys,secrets}/**","access":["read"]}]}})", C::read,
       "/w/p/keys/a", V::Deny},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.rules).evaluate(c.capability, c.path), c.expected) << c.rules << " " << c.path;
}

TEST(FilesystemEvaluator, AccessSetTakesTheMostSevere) {
  auto e = compile(R"({"version":2,"filesystem":{"allow":[{"path":"/a","access":["read"]}],
                      "ask":[{"path":"/a","access":["write"]}],"deny":[{"path":"/a","access":["chdir"]}]}})");
  EXPECT_EQ(e.evaluate_access_set(config::FilesystemAccessSet::read_write_chdir(), "/a"), V::Deny);
  EXPECT_EQ(e.evaluate_access_set(config::FilesystemAccessSet::read_write(), "/a"), V::Ask);
  EXPECT_EQ(compile(R"({"version":2})").evaluate_access_set(config::FilesystemAccessSet::read_write(), "/a"), V::Ask);
}

TEST(FilesystemEvaluator, CompileErrors) {
  struct Case {
    const char* rules;
    const char* error;
  };
  const Case cases[] = {
      {R"({"version":2,"filesystem":{"allow":[{"path":"../secrets","access":["read"]}]}})",
       "invalid filesystem path matcher \"../secrets\": parent-directory components are not allowed"},
      {R"({"version":2,"filesystem":{"deny":[{"path":"/w/p/{a","access":["read"]}]}})",
       "invalid filesystem path matcher \"/w/p/{a\": error parsing glob '/w/p/{a': unclosed alternate group; missing "
       "'}' (maybe escape '{' with '[{]'?)"},
  };
  for (const auto& c : cases) {
    auto e = FilesystemEvaluator::from_config(parse_config(c.rules), env());
    ASSERT_FALSE(e) << c.rules;
    EXPECT_EQ(e.error(), c.error);
  }
}

TEST(EffectivePolicy, LenientCompile) {
  struct Case {
    const char* name;
    const char* rules;
    std::optional<std::string> error;
    std::vector<std::string> warnings;
    std::size_t tool_rules, filesystem_rules;
  };
  const std::vector<Case> cases{
      {"no configuration", R"({"version":2})", std::nullopt, {}, 0, 0},
      {"a broken allow is dropped", R"({"version":2,"allow":[{"tool":"a[b"}],"deny":[{"tool":"lsp"}]})", std::nullopt,
       {"skipping invalid permission rule in allow bucket for \"a[b\": invalid tool matcher \"a[b\": error parsing "
        "glob 'a[b': unclosed character class; missing ']'"},
       1, 0},
      {"a broken deny fails", R"({"version":2,"deny":[{"tool":"a[b"}]})",
       "invalid permission rule in deny bucket for \"a[b\": invalid tool matcher \"a[b\": error parsing glob 'a[b': "
       "unclosed character class; missing ']'",
       {}, 0, 0},
      {"an unvalidated allow is dropped", R"({"version":2,"allow":[{"tool":"file_read","args":{"path":"/x"}},
          {"tool":"mcp__x__y","args":{"path":"/x"}}]})",
       std::nullopt,
       {"skipping invalid permission rule in allow bucket for \"mcp__x__y\": permission affordance validation failed: "
        "arg-scoped permission rule is not allowed for tool \"mcp__x__y\""},
       1, 0},
      {"a climbing filesystem allow is dropped", R"({"version":2,"filesystem":{"allow":[{"path":"../x","access":["read"]}]}})",
       std::nullopt,
       {"skipping invalid filesystem permission rule in allow bucket for \"../x\": invalid filesystem path matcher "
        "\"../x\": parent-directory components are not allowed"},
       0, 0},
      {"a climbing filesystem ask fails", R"({"version":2,"filesystem":{"ask":[{"path":"../x","access":["read"]}]}})",
       "invalid filesystem permission rule in ask bucket for \"../x\": invalid filesystem path matcher \"../x\": "
       "parent-directory components are not allowed",
       {}, 0, 0},
      {"tool buckets fail before filesystem ones",
       R"({"version":2,"deny":[{"tool":"a[b"}],"filesystem":{"deny":[{"path":"../x","access":["read"]}]}})",
       "invalid permission rule in deny bucket for \"a[b\": invalid tool matcher \"a[b\": error parsing glob 'a[b': "
       "unclosed character class; missing ']'",
       {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto policy = compile_effective_permission_policy(parse_config(c.rules), env());
    if (c.error) {
      ASSERT_FALSE(policy) << c.name;
      EXPECT_EQ(policy.error(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(policy) << c.name << ": " << policy.error();
    EXPECT_EQ(policy->warnings, c.warnings) << c.name;
    EXPECT_EQ(policy->permission_evaluator.rules().size(), c.tool_rules) << c.name;
    EXPECT_EQ(policy->effective_config.allow.size() + policy->effective_config.deny.size(), c.tool_rules) << c.name;
    EXPECT_EQ(policy->filesystem_evaluator.rules().size(), c.filesystem_rules) << c.name;
  }
  auto none = compile_effective_permission_policy(std::nullopt, env());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->permission_evaluator.rules().empty() && none->warnings.empty());
}

TEST(EffectivePolicy, ShortLedgerFallsBackToSeed) {
  base::log::Capture capture;
  auto config = parse_config(R"({"version":2,"allow":[{"tool":"a"},{"tool":"b"},{"tool":"c"}]})");
  RuleSourceLedger ledger;
  ledger.allow = {RuleSource::user_config(), RuleSource::user_config()};
  auto policy = compile_effective_permission_policy_with_sources(config, ledger, env());
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->permission_evaluator.rules()[2].source, RuleSource::seed());
  EXPECT_EQ(capture.lines_with_message("permission rule source ledger desync: attribution falls back to RuleSource::Seed")
                .size(),
            1u);
}

TEST(EffectivePolicy, PlanSourcesMatchTheEscapedPatternOnly) {
  auto config = parse_config(R"({"version":2,"filesystem":{"allow":[
      {"path":"/tmp/s\\[1\\]/plan-*.md","access":["read"]},{"path":"/tmp/s[1]/plan-*.md","access":["read"]}]}})");
  auto ledger = label_session_plan_sources(config, "/tmp/s[1]");
  EXPECT_EQ(ledger.filesystem_allow[0], (RuleSource{RuleSource::SessionPlanSeed{"/tmp/s[1]"}}));
  EXPECT_EQ(ledger.filesystem_allow[1], RuleSource::seed());
}

}  // namespace
}  // namespace ow::daemon::permissions
