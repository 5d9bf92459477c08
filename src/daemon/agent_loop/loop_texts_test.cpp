#include "daemon/agent_loop/loop_texts.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "daemon/agent_loop/types.hpp"

namespace ow::daemon::agent_loop {
namespace {

core::ContentBlock::ToolUse call(std::string id) { return {std::move(id), "shell_exec", boost::json::object{}, {}}; }

std::string content_text(const core::ToolResult& r) { return std::get<std::string>(r.content.value); }

TEST(LoopTexts, SyntheticResultsAnswerOnlyUnansweredCalls) {
  core::ToolResult done;
  done.tool_use_id = "a";
  done.content = core::ToolResultContent::text("real output");
  std::vector<core::ToolResult> results{done};
  append_cancelled_tool_results(results, {call("a"), call("b"), call("c")});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(content_text(results[0]), "real output");
  EXPECT_EQ(results[1].tool_use_id, "b");
  EXPECT_EQ(content_text(results[1]), "tool execution cancelled by user");
  EXPECT_EQ(results[2].is_error, true);
  EXPECT_FALSE(results[2].live_display);

  std::vector<core::ToolResult> budget;
  append_budget_exceeded_tool_results(budget, {call("x")});
  EXPECT_EQ(content_text(budget[0]), "[context budget exceeded \u2014 tool execution deferred]");
}

TEST(LoopTexts, ResultSummaryCutsOnACharacterBoundary) {
  EXPECT_EQ(summarize_tool_result_text(std::string(512, 'a')), std::string(512, 'a'));
  const std::string straddling = std::string(511, 'a') + "\u00e9" + "tail";
  EXPECT_EQ(summarize_tool_result_text(straddling), std::string(511, 'a') + "\u2026");
}

TEST(LoopTexts, Http4xxClassification) {
  auto other = [](std::string code) { return core::ProviderError{core::ProviderError::Other{std::move(code), "m"}}; };
  struct Row {
    core::ProviderError error;
    bool is_400, is_4xx;
  };
  const Row rows[] = {
      {other("http_400"), true, true},
      {other("http_404"), false, true},
      {other("http_+404"), false, true},
      {other("http_-404"), false, false},
      {other("http_4000"), false, false},
      {other("http_abc"), false, false},
      {other("http_500"), false, false},
      {other("http_"), false, false},
      {core::ProviderError{core::ProviderError::ContextTooLarge{}}, false, true},
      {core::ProviderError{core::ProviderError::AuthFailed{}}, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_http_400_class(row.error), row.is_400) << row.error.display();
    EXPECT_EQ(is_http_4xx_class(row.error), row.is_4xx) << row.error.display();
  }
}

TEST(LoopTexts, ToolNameRules) {
  EXPECT_EQ(extract_shell_command("shell_exec", boost::json::parse(R"({"command":" ls -la "})")), " ls -la ");
  EXPECT_EQ(extract_shell_command("shell_service", boost::json::parse(R"({"command":"make"})")), "make");
  EXPECT_FALSE(extract_shell_command("shell_exec", boost::json::parse(R"({"command":" \n"})")));
  EXPECT_FALSE(extract_shell_command("shell_exec", boost::json::parse(R"({"command":3})")));
  EXPECT_FALSE(extract_shell_command("file_read", boost::json::parse(R"({"command":"ls"})")));
  EXPECT_TRUE(is_file_mutating_tool("patch_edit"));
  EXPECT_TRUE(is_file_mutating_tool("shell_monitor"));
  EXPECT_FALSE(is_file_mutating_tool("shell_service"));
  EXPECT_FALSE(is_file_mutating_tool("file_read"));
}

TEST(LoopTexts, LexicalPaths) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {{"/a/b/../c", "/a/c"}, {"a/./b", "a/b"},  {"../x", "x"},  {"/..", "/"},
                      {"a/b/../../..", ""},  {"./", ""},        {"~/x/../y", "~/y"}};
  for (const auto& row : rows) EXPECT_EQ(normalize_path_lexically(row.in).string(), row.out) << row.in;
  EXPECT_TRUE(paths_match_lexically("/a/b/../c", "/a/c"));
  EXPECT_TRUE(paths_match_lexically("src/./x", "src/x/"));
  EXPECT_FALSE(paths_match_lexically("/a/c", "a/c"));
}

TEST(LoopTexts, SearchPathDefaulting) {
  struct Row {
    std::string tool, in, out;
  };
  const Row rows[] = {
      {"grep", R"({"pattern":"x"})", R"({"pattern":"x","path":"."})"},
      {"grep", R"({"path":"./././"})", R"({"path":"."})"},
      {"glob", R"({"path":"  "})", R"({"path":"."})"},
      {"glob", R"({"path":7})", R"({"path":"."})"},
      {"grep", R"({"path":"src"})", R"({"path":"src"})"},
      {"grep", R"({"path":["a","b"]})", R"({"path":["a","b"]})"},
      {"grep", R"("not an object")", R"("not an object")"},
      {"file_read", R"({})", R"({})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(default_search_path(row.tool, boost::json::parse(row.in)), boost::json::parse(row.out)) << row.in;
  }
}

TEST(LoopTexts, TurnErrorDisplays) {
  using R = HarnessExhaustionReason;
  struct Row {
    TurnError error;
    std::string text;
  };
  const Row rows[] = {
      {TurnError::shutdown(), "daemon shutdown interrupted turn"},
      {TurnError::event_dispatch_failed(), "event dispatch failed"},
      {TurnError::provider(daemon_shutting_down_error()), "provider error: transport error (Other): daemon shutting down"},
      {TurnError::provider(core::ProviderError{core::ProviderError::Other{"no_progress", "stuck"}}),
       "provider error: provider error no_progress: stuck"},
      {TurnError::harness_exhausted({R::EmptyResponse{3}}), "harness exhausted: empty response exhausted after 3 attempts"},
      {TurnError::harness_exhausted({R::ReasoningLoop{2, 40}}),
       "harness exhausted: reasoning loop exhausted after 2 interrupts at 40 consecutive blocks"},
      {TurnError::harness_exhausted({R::ReasoningOnly{4}}),
       "harness exhausted: reasoning-only response exhausted after 4 attempts"},
      {TurnError::harness_exhausted({R::StructuredExitDisobedience{2}}),
       "harness exhausted: structured exit disobedience exhausted after 2 retries without a valid exit"},
      {TurnError::harness_exhausted({R::PersistentHistoryCorruption{{"toolu_1", "a\"b"}}}),
       "harness exhausted: persistent history corruption (recurring tool_use IDs: [\"toolu_1\", \"a\\\"b\"])"},
      {TurnError::harness_exhausted({R::BudgetWithoutExitTool{12}}),
       "harness exhausted: ended without exit_tool after iteration budget 12 \u2014 fallback text attached"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.display(), row.text);
  const core::ProviderError cap{core::ProviderError::IterationCapReached{7, {}}};
  EXPECT_EQ(cap.display(),
            "turn reached the iteration cap of 7 tool turns without text completion");
}

}  // namespace
}  // namespace ow::daemon::agent_loop
