#include "daemon/permissions/permission_evaluator.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/permissions/effective_policy.hpp"
#include "daemon/permissions/permission_monitor/test_support.hpp"

namespace ow::daemon::permissions {
namespace {

using testing::parse_config;
using V = PermissionVerdict;

config::MapEnvironment home_env(std::optional<std::string> home) {
  config::MapEnvironment env;
  if (home) env.set("HOME", *home);
  env.set("OSTRAWIND_CONFIG", "/cfg[x]");
  return env;
}

PermissionEvaluator compile(std::string_view json, const config::Environment& env) {
  auto e = PermissionEvaluator::from_config(parse_config(json), env);
  EXPECT_TRUE(e) << json << ": " << (e ? "" : e.error());
  return e ? *e : PermissionEvaluator{};
}

TEST(PermissionEvaluator, Verdicts) {
  const auto env = home_env("/home/u");
  struct Case {
    const char* name;
    const char* rules;
    const char* tool;
    const char* input;
    V expected;
  };
  const Case cases[] = {
      {"no rules asks", R"({"version":2})", "file_read", R"({"path":"a"})", V::Ask},
      {"switch_facet is allowed", R"({"version":2})", "switch_facet", R"({})", V::Allow},
      {"a deny rule does not touch switch_facet", R"({"version":2,"deny":[{"tool":"switch_facet"}]})", "switch_facet",
       R"({})", V::Allow},
      {"shell_monitor rule covers shell_exec", R"({"version":2,"allow":[{"tool":"shell_monitor"}]})", "shell_exec",
       R"({})", V::Allow},
      {"shell_monitor rule covers shell_service", R"({"version":2,"allow":[{"tool":"shell_monitor"}]})",
       "shell_service", R"({})", V::Allow},
      {"glob shell_m* covers shell_exec", R"({"version":2,"allow":[{"tool":"shell_m*"}]})", "shell_exec", R"({})",
       V::Allow},
      {"file_read group", R"({"version":2,"allow":[{"tool":"file_read"}]})", "scratch_file_read_hashline", R"({})",
       V::Allow},
      {"file_read_hashline names one tool", R"({"version":2,"allow":[{"tool":"file_read_hashline"}]})", "file_read",
       R"({})", V::Ask},
      {"file_edit group", R"({"version":2,"allow":[{"tool":"file_edit"}]})", "scratch_patch_edit", R"({})", V::Allow},
      {"mcp server shorthand", R"({"version":2,"allow":[{"tool":"mcp__github"}]})", "mcp__github__create_issue",
       R"({})", V::Allow},
      {"mcp tool is exact", R"({"version":2,"allow":[{"tool":"mcp__github__create_issue"}]})", "mcp__github__x",
       R"({})", V::Ask},
      {"search allow less specific than ask-unless-allowed",
       R"({"version":2,"allow":[{"tool":"glob","args":{"path":"/repo{,/**}"}}],
           "ask-unless-allowed":[{"tool":"glob","args":{"path":"/repo{,/**}","pattern":"*.rs"}}]})",
       "glob", R"({"path":"/repo/src","pattern":"*.rs"})", V::Ask},
      {"equal specificity: allow wins",
       R"({"version":2,"allow":[{"tool":"glob","args":{"path":"/repo{,/**}","pattern":"*.rs"}}],
           "ask-unless-allowed":[{"tool":"glob","args":{"path":"/repo{,/**}","pattern":"*.rs"}}]})",
       "glob", R"({"path":"/repo/src","pattern":"*.rs"})", V::Allow},
      {"ask beats allow", R"({"version":2,"allow":[{"tool":"lsp"}],"ask":[{"tool":"lsp"}]})", "lsp", R"({})", V::Ask},
      {"deny beats ask", R"({"version":2,"ask":[{"tool":"lsp"}],"deny":[{"tool":"lsp"}]})", "lsp", R"({})", V::Deny},
      {"excluded flag absent when no flags member",
       R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"git","flags_present":{"excludes":["--force"]}}}]})",
       "shell_exec", R"({"executable":"git"})", V::Allow},
      {"excluded flag present",
       R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"git","flags_present":{"excludes":["--force"]}}}]})",
       "shell_exec", R"({"executable":"git","flags_present":["--force"]})", V::Ask},
      // A word bash may expand into flags defeats an exclusion list.
      {"a glob word defeats an exclusion",
       R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"rg","flags_present":{"excludes":["--pre"]}}}]})",
       "shell_exec", R"({"executable":"rg","flags_present":["*"]})", V::Ask},
      {"flags contains",
       R"({"version":2,"allow":[{"tool":"shell_exec","args":{"flags_present":{"contains":["-n","-r"]}}}]})",
       "shell_exec", R"({"flags_present":["-r","-x","-n"]})", V::Allow},
      {"prefix tokens match longer",
       R"({"version":2,"allow":[{"tool":"shell_exec","args":{"command_tokens":["git","push","*"]}}]})", "shell_exec",
       R"({"command_tokens":["git","push","origin"]})", V::Allow},
      {"prefix tokens need the prefix",
       R"({"version":2,"allow":[{"tool":"shell_exec","args":{"command_tokens":["git","push","*"]}}]})", "shell_exec",
       R"({"command_tokens":["git"]})", V::Ask},
      {"exact tokens are exact",
       R"({"version":2,"allow":[{"tool":"shell_exec","args":{"command_tokens":["git","push"]}}]})", "shell_exec",
       R"({"command_tokens":["git","push","origin"]})", V::Ask},
      {"subcommand list", R"({"version":2,"allow":[{"tool":"shell_exec","args":{"subcommand":["push"]}}]})",
       "shell_exec", R"({"subcommand":["push"]})", V::Allow},
      {"path values are normalised", R"({"version":2,"allow":[{"tool":"file_read","args":{"path":"~/notes/a.md"}}]})",
       "file_read", R"({"path":"/home/u/x/../notes/a.md"})", V::Allow},
      {"a url covers its query", R"({"version":2,"allow":[{"tool":"web_fetch","args":{"url":"https://a.dev{,/**}"}}]})",
       "web_fetch", R"({"url":"https://a.dev?q=1"})", V::Allow},
      {"a url base is not a prefix", R"({"version":2,"allow":[{"tool":"web_fetch","args":{"url":"https://a.dev{,/**}"}}]})",
       "web_fetch", R"({"url":"https://a.dev.evil"})", V::Ask},
      {"wrong input shapes do not match", R"({"version":2,"allow":[{"tool":"file_read","args":{"path":"/a"}}]})",
       "file_read", R"({"path":["/a"]})", V::Ask},
      {"an inert key never narrows", R"({"version":2,"allow":[{"tool":"grep","args":{"pattern":"x"}}]})", "grep",
       R"({"pattern":"y"})", V::Allow},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compile(c.rules, env).evaluate(c.tool, boost::json::parse(c.input)), c.expected) << c.name;
}

TEST(PermissionEvaluator, NameIsDenied) {
  const auto env = home_env("/h");
  auto e = compile(R"({"version":2,"deny":[{"tool":"web_search"},{"tool":"switch_facet"},
                       {"tool":"file_read","args":{"path":"/x"}}]})",
                   env);
  EXPECT_TRUE(e.name_is_denied("web_search"));
  EXPECT_FALSE(e.name_is_denied("switch_facet"));
  EXPECT_FALSE(e.name_is_denied("file_read"));
  EXPECT_FALSE(compile(R"({"version":2})", env).name_is_denied("web_search"));
  PermissionEvaluator deny_all;
  deny_all.set_default_verdict(V::Deny);
  EXPECT_TRUE(deny_all.name_is_denied("lsp"));
}

TEST(PermissionEvaluator, SpecificityAndMessages) {
  const auto env = home_env("/h");
  auto e = compile(R"({"version":2,"allow":[
      {"tool":"shell_exec","args":{"command_tokens":["git","push"],"flags_present":{"contains":["-f","-q"]}}},
      {"tool":"lsp","message":"m"},{"tool":"lsp","message":"m"},{"tool":"lsp","message":"n"},{"tool":"lsp"}]})",
                   env);
  EXPECT_EQ(e.rules()[0].specificity, 5u);
  EXPECT_EQ(e.rules()[1].specificity, 1u);
  EXPECT_EQ(e.matched_messages_for_verdict("lsp", boost::json::value(), V::Allow), (std::vector<std::string>{"m", "n"}));
  EXPECT_TRUE(e.matched_messages_for_verdict("lsp", boost::json::value(), V::Deny).empty());
}

TEST(PermissionEvaluator, HasExactAllow) {
  const auto env = home_env("/home/u");
  struct Case {
    const char* rules;
    const char* key;
    std::vector<std::string> candidates;
    const char* input;
    bool expected;
  };
  const Case cases[] = {
      {R"({"version":2,"allow":[{"tool":"file_read","args":{"path":"/repo/*.env"}}]})", "path", {"/repo/.env"}, "{}",
       false},
      {R"({"version":2,"allow":[{"tool":"file_read","args":{"path":"~/repo/../.env"}}]})", "path", {"~/.env"}, "{}",
       true},
      {R"({"version":2,"allow":[{"tool":"file_read","args":{"path":"/repo{,/**}"}}]})", "path", {"/repo"}, "{}", false},
      {R"({"version":2,"deny":[{"tool":"file_read","args":{"path":"/a"}}]})", "path", {"/a"}, "{}", false},
      {R"({"version":2,"allow":[{"tool":"file_read","args":{"path":"/a"}}]})", "path", {}, "{}", false},
      {R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"git","subcommand":["push","x"]}}]})",
       "subcommand", {"push"}, R"({"executable":"git"})", true},
      {R"({"version":2,"allow":[{"tool":"shell_exec","args":{"executable":"git","subcommand":["push","x"]}}]})",
       "subcommand", {"push"}, R"({"executable":"hg"})", false},
      {R"({"version":2,"allow":[{"tool":"shell_exec","args":{"command_tokens":["git","*"]}}]})", "command_tokens",
       {"git"}, "{}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compile(c.rules, env).has_exact_arg_allow_matching_input(
                  std::string_view(c.rules).find("shell_exec") != std::string_view::npos ? "shell_exec" : "file_read",
                  c.key, c.candidates, boost::json::parse(c.input)),
              c.expected)
        << c.rules;
}

TEST(PermissionEvaluator, PatternVariablesAndEscapes) {
  EXPECT_EQ(escape_glob_literal("/a/[b]*$x"), "/a/\\[b\\]\\*[$]x");
  const auto unset = home_env(std::nullopt);
  EXPECT_EQ(expand_permission_variables("$HOME/notes", unset, false), "$HOME/notes");
  const auto env = home_env("/h");
  EXPECT_EQ(expand_permission_variables("$HOME/$OSTRAWIND_CONFIG/$HOME", env, false), "/h//cfg[x]//h");
  EXPECT_EQ(normalize_glob_pattern("$OSTRAWIND_CONFIG/*.yaml", false, env), "/cfg\\[x\\]/*.yaml");
  auto m = compile_bare_value_matcher("$OSTRAWIND_CONFIG/*.yaml", false, env);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_match("/cfg[x]/a.yaml"));
  EXPECT_FALSE(m->is_match("/cfgx/a.yaml"));
}

TEST(PermissionEvaluator, CompileErrors) {
  const auto env = home_env("/h");
  struct Case {
    const char* rules;
    const char* error;
  };
  const Case cases[] = {
      {R"({"version":2,"allow":[{"tool":"file_[x"}]})",
       "invalid tool matcher \"file_[x\": error parsing glob 'file_[x': unclosed character class; missing ']'"},
      {R"({"version":2,"deny":[{"tool":"shell_exec","args":{"command_tokens":[{"glob":"[a"}]}}]})",
       "invalid arg matcher for \"shell_exec\": error parsing glob '[a': unclosed character class; missing ']'"},
      {R"({"version":2,"ask":[{"tool":"file_read","args":{"path":"/a"}},{"tool":"file_edit","args":{"path":"/a"}}]})",
       "permission affordance validation failed: arg-scoped permission rule is not allowed for meta tool \"file_edit\""},
  };
  for (const auto& c : cases) {
    auto config = rl::try_from_json<config::PermissionFileConfigV2>(c.rules);
    if (!config) {
      ADD_FAILURE() << "unreadable " << c.rules;
      continue;
    }
    auto e = PermissionEvaluator::from_config(*config, env);
    ASSERT_FALSE(e) << c.rules;
    EXPECT_EQ(e.error(), c.error);
  }
  // The file reader refuses an empty list; a configuration built in code reaches the compile.
  config::ShellPermissionArgs empty;
  empty.subcommand = config::SubcommandMatcher{std::vector<config::PermissionValueMatcher>{}};
  config::PermissionFileConfigV2 built;
  built.ask.push_back(config::PermissionRule::with_args("shell_exec", config::PermissionArgs{empty}));
  auto e = PermissionEvaluator::from_config(built, env);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "invalid arg matcher for \"shell_exec\": empty matcher list is not allowed");
}

}  // namespace
}  // namespace ow::daemon::permissions
