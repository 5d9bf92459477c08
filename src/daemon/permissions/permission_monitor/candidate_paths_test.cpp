#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/permissions/permission_monitor/candidate_rules.hpp"
#include "daemon/permissions/permission_monitor/test_support.hpp"
#include "daemon/permissions/permission_monitor/tool_paths.hpp"

namespace ow::daemon::permissions::candidate_paths_test {
namespace {

const config::MapEnvironment& env() {
  static const config::MapEnvironment e(std::map<std::string, std::string, std::less<>>{{"HOME", "/w/h"}});
  return e;
}

TEST(CandidateRules, ForTools) {
  struct Case {
    const char* tool;
    std::optional<std::string_view> subject;
    const char* raw;
    std::optional<std::string> subject_kind;
  };
  const Case cases[] = {
      {"shell_monitor", "git push origin", "allow tool 'shell_exec' on 'git push'", "shell_structural"},
      {"web_fetch", "https://Docs.example.com:8080/docs/", "allow tool 'web_fetch' on 'https://docs.example.com:8080/docs{,/**}'",
       "url"},
      {"web_fetch", "https://example.com:443/", "allow tool 'web_fetch' on 'https://example.com{,/**}'", "url"},
      {"web_fetch", "not a url", "allow tool 'web_fetch' on 'not a url'", "url"},
      {"grep", "src/[x]", "allow filesystem read on 'src/\\[x\\]{,/**}'", "path"},
      {"pushd", "~/x/../y", "allow filesystem chdir on '/w/h/y{,/**}'", "path"},
      {"file_write", "/w/h/notes/a.md", "allow filesystem write on '~/notes/a.md'", "path"},
      {"todo_list", std::nullopt, "allow tool 'todo_list'", std::nullopt},
      {"mcp__gh__x", "a", "allow tool 'mcp__gh__x'", std::nullopt},
  };
  for (const auto& c : cases) {
    auto context = permission_candidate_rule_context_for_tool(c.tool, c.subject, env());
    ASSERT_TRUE(context) << c.tool;
    EXPECT_EQ(context->candidate_rule_raw, c.raw) << c.tool;
    EXPECT_EQ(context->candidate_rule_resolved_today, c.raw);
    EXPECT_EQ(context->floor_context.subject_kind, c.subject_kind) << c.tool;
    EXPECT_EQ(context->default_target, core::PersistenceTarget::project_local);
    EXPECT_EQ(context->keep_targets.size(), 5u);
  }
  EXPECT_FALSE(permission_candidate_rule_context_for_tool("tool_flow", "x", env()));
}

TEST(CandidateRules, ForPaths) {
  auto edit = permission_candidate_rule_context_for_path("file_edit_hashline", EvaluatorPath::from_raw("src/a.rs"), "/w",
                                                         env());
  EXPECT_EQ(edit.candidate_rule_raw, "allow filesystem read/write on '/w/src/a.rs'");
  EXPECT_EQ(edit.floor_context.tool_name, "filesystem_read_write");
  EXPECT_EQ(edit.floor_context.subject_kind, "path");
}

TEST(CandidateRules, ClassifierContext) {
  EXPECT_EQ(opaque_shell_reason_for_tool_input("shell_exec", boost::json::parse(R"j({"command":"echo $(id)"})j")),
            OpaqueShellReason::CommandSubstitution);
  EXPECT_FALSE(opaque_shell_reason_for_tool_input("file_read", boost::json::parse(R"({"path":"a"})")));
  EXPECT_EQ(opaque_shell_reason_for_tool_input("shell_exec", boost::json::parse(R"({"command":"cd x | cat"})")),
            OpaqueShellReason::DynamicChdirTarget);

  core::CurrentGoal goal;
  goal.summary = "  ship it \n";
  EXPECT_EQ(active_goal_text_for_classifier(goal), "ship it");
  goal.lifecycle = core::GoalLifecycle(core::GoalLifecycleKnown::paused);
  EXPECT_FALSE(active_goal_text_for_classifier(goal));
  goal.lifecycle = core::GoalLifecycle(core::GoalLifecycleKnown::active);
  goal.summary = "   ";
  EXPECT_FALSE(active_goal_text_for_classifier(goal));
  EXPECT_FALSE(active_goal_text_for_classifier(std::nullopt));

  std::vector<core::Message> conversation{{core::Message::User{}}, {core::Message::Assistant{}},
                                          {core::Message::ToolResult{}}};
  auto filtered = filter_history_for_classifier(conversation);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<core::Message::User>(filtered[0].value));
}

TEST(CandidateRules, WritePathResolutions) {
  auto policy = compile_effective_permission_policy(
      testing::parse_config(R"({"version":2,"filesystem":{"allow":[{"path":"/w/p{,/**}","access":["write"]}],
                                 "deny":[{"path":"/w/p/secret","access":["write"]}]}})"),
      env());
  ASSERT_TRUE(policy);
  auto out = resolve_filesystem_write_paths(policy->filesystem_evaluator, {"a", "secret", "/etc/x", "a"}, "/w/p");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (WritePathResolution{"a", "/w/p/a", false, PermissionVerdict::Allow}));
  EXPECT_EQ(out[1], (WritePathResolution{"secret", "/w/p/secret", true, PermissionVerdict::Deny}));
  EXPECT_EQ(out[2], (WritePathResolution{"/etc/x", "/etc/x", false, PermissionVerdict::Ask}));
  EXPECT_EQ(out[3], out[0]);
}

TEST(ToolPaths, Spellings) {
  auto texts = [](std::string_view path) {
    std::vector<std::string> out;
    for (const auto& s : path_spellings(path, "/w/p", env())) out.push_back(s.raw);
    return out;
  };
  EXPECT_EQ(texts("src/main.rs"), (std::vector<std::string>{"src/main.rs", "/w/p/src/main.rs"}));
  EXPECT_EQ(texts("/w/p/src/main.rs"), (std::vector<std::string>{"/w/p/src/main.rs", "src/main.rs"}));
  EXPECT_EQ(texts("../x"), (std::vector<std::string>{"../x"}));
  EXPECT_EQ(texts("/w/px/a"), (std::vector<std::string>{"/w/px/a"}));
}

TEST(ToolPaths, AccessPerTool) {
  using config::FilesystemAccessSet;
  using config::FilesystemCapability;
  const auto read = FilesystemAccessSet::one(FilesystemCapability::read);
  struct Case {
    const char* tool;
    const char* input;
    std::optional<FilesystemAccessSet> expected;
  };
  const Case cases[] = {
      {"lsp", R"({"action":"rename","apply":true})", FilesystemAccessSet::read_write()},
      {"lsp", R"({"action":"rename","apply":false})", read},
      {"lsp", R"({"action":"hover","apply":true})", read},
      {"flag_important", R"({"path":"a"})", read},
      {"flag_important", R"({"path":"a","remove":true})", std::nullopt},
      {"subagent", R"({"cwd":"x"})", FilesystemAccessSet::one(FilesystemCapability::chdir)},
      {"subagent", R"({})", std::nullopt},
      {"patch_edit", R"({})", FilesystemAccessSet::read_write()},
      {"web_fetch", R"({})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filesystem_access_for_tool(c.tool, boost::json::parse(c.input)), c.expected) << c.tool << c.input;
}

TEST(ToolPaths, Requests) {
  const auto glob = boost::json::parse(R"({"pattern":"*.rs"})");
  auto requests = filesystem_requests(MonitorToolCall{"t", "glob", glob, {}}, "/w/p", std::nullopt, env());
  ASSERT_EQ(requests.requests.size(), 1u);
  EXPECT_EQ(requests.requests[0].spellings.front().raw, ".");
  EXPECT_EQ(requests.requests[0].spellings.back().raw, "/w/p");

  const auto patch = boost::json::parse(
      R"({"patch":"*** Begin Patch\n*** Update File: a.rs\n*** Move to: b.rs\n@@\n-x\n+y\n*** End Patch"})");
  requests = filesystem_requests(MonitorToolCall{"t", "patch_edit", patch, {}}, "/w/p", std::nullopt, env());
  ASSERT_EQ(requests.requests.size(), 2u);
  EXPECT_EQ(requests.requests[1].spellings[1].raw, "/w/p/b.rs");

  const auto shell = boost::json::parse(R"({"command":"echo x > o"})");
  requests = filesystem_requests(MonitorToolCall{"t", "shell_exec", shell, {}}, "/w/p", std::nullopt, env());
  EXPECT_TRUE(requests.requests.empty());
  ASSERT_EQ(requests.unresolved.size(), 1u);
  EXPECT_EQ(requests.unresolved[0].reason.kind, UnresolvedRedirectReason::Kind::ContextOutOfSync);
}

}  // namespace
}  // namespace ow::daemon::permissions::candidate_paths_test
