#include "cli/exec/prompt_output.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cli/exec/types.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"

namespace ow::cli::exec {
namespace {

TEST(ExecErrorTest, DisplaysAndExitCodes) {
  EXPECT_EQ(ExecError(ExecError::Kind::Io, "disk full").display(), "io failed: disk full");
  EXPECT_EQ(ExecError(ExecError::Kind::EventDrainNoStderr, "x").display(),
            "exec event drain failed and stderr was unavailable: x");
  EXPECT_EQ(ExecError::message("plain").display(), "plain");
  EXPECT_EQ(ExecError::shutdown_deadline(rt::Instant{}, "alone").display(), "alone");
  EXPECT_EQ(exit_code(ExecStatus::Success), 0);
  EXPECT_EQ(exit_code(ExecStatus::Failure), 1);
  EXPECT_EQ(exit_code(ExecStatus::Interrupted), 130);
}

TEST(AssemblePromptTest, ArgumentAndPipedInput) {
  struct Row {
    std::optional<std::string> arg, piped;
    std::optional<std::string> want;   // none: the missing-prompt error
  };
  const Row rows[] = {
      {"  fix it ", std::nullopt, "fix it"},
      {"   ", "from stdin\n", "from stdin"},
      {"explain", "line one\n", "explain\n\n--- stdin ---\n\nline one"},
      {std::nullopt, "", std::nullopt},
      {" \n", " \t", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    auto got = assemble_prompt(row.arg, row.piped);
    if (row.want) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), "exec requires a prompt argument, stdin content, or both");
    }
  }
}

TEST(ParseOutputSchemaTest, NullParsesALoneBraceFails) {
  auto none = parse_output_schema(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto null = parse_output_schema("null");
  ASSERT_TRUE(null);
  ASSERT_TRUE(null->has_value());
  EXPECT_TRUE((*null)->is_null());
  auto brace = parse_output_schema("{");
  ASSERT_FALSE(brace);
  EXPECT_TRUE(brace.error().display().starts_with("json failed: ")) << brace.error().display();
}

core::DaemonEvent tool_call(std::string name, std::optional<boost::json::value> input,
                            std::optional<std::string> subagent = std::nullopt) {
  return core::DaemonEvent(
      core::DaemonEvent::ToolCall{core::PromptId::new_v7(), "c1", std::move(name), std::move(input), std::nullopt, std::move(subagent)});
}

TEST(FormatProgressLineTest, OnlyMainSessionProgressAndRetryWaits) {
  EXPECT_EQ(format_progress_line(tool_call("progress_update", boost::json::parse(R"({"step":"tests","done":2})"))),
            "exec: progress {\"step\":\"tests\",\"done\":2}\n");
  EXPECT_EQ(format_progress_line(tool_call("progress_update", boost::json::parse("[1,2]"))), std::nullopt);
  EXPECT_EQ(format_progress_line(tool_call("progress_update", boost::json::parse(R"({"a":1})"), "sub-1")), std::nullopt);
  EXPECT_EQ(format_progress_line(tool_call("progress_update", std::nullopt)), std::nullopt);
  EXPECT_EQ(format_progress_line(tool_call("shell_exec", boost::json::parse(R"({"a":1})"))), std::nullopt);
  core::DaemonEvent wait(core::DaemonEvent::RetryWait{core::PromptId::new_v7(), 2, 5, 1500, "429 slow down", "rate_limited",
                                                      std::nullopt});
  EXPECT_EQ(format_progress_line(wait),
            "exec: retry wait error_type=rate_limited attempt=2/5 delay_ms=1500 error=429 slow down\n");
  core::DaemonEvent sub_wait(core::DaemonEvent::RetryWait{core::PromptId::new_v7(), 1, 5, 10, "x", "y", "sub-2"});
  EXPECT_EQ(format_progress_line(sub_wait), std::nullopt);
}

// The end-to-end run is in the plugin e2e tests; here the lines and the once-per-error rule.
TEST(PluginNoticeLinesTest, RefusalsAndNewUnhealthyErrors) {
  auto health = [](core::PluginHealthStateKnown state, std::optional<std::string> error) {
    core::PluginHealthSnapshot snapshot;
    snapshot.plugin_name = *core::PluginNameV1::make("notes");
    snapshot.state = core::make_plugin_health_state(state);
    snapshot.last_error = std::move(error);
    return core::DaemonEvent(rl::Box<core::DaemonEvent::PluginHealthChanged>(core::DaemonEvent::PluginHealthChanged{snapshot}));
  };
  using K = core::PluginHealthStateKnown;
  PluginNoticeLines lines;
  EXPECT_EQ(lines.line_for(core::DaemonEvent(core::DaemonEvent::PluginLoadFailed{
                "notes", core::PluginLoadFailureStageKnown::approval, "no recorded approval for this package"})),
            "exec: plugin notes not loaded (approval): no recorded approval for this package\n");
  EXPECT_EQ(lines.line_for(core::DaemonEvent(core::DaemonEvent::PluginLoadFailed{
                std::nullopt, core::PluginLoadFailureStageKnown::discovery, "package read failed: x"})),
            "exec: plugin package not loaded (discovery): package read failed: x\n");
  EXPECT_EQ(lines.line_for(health(K::unhealthy, "skipped")), "exec: plugin notes: skipped\n");
  EXPECT_EQ(lines.line_for(health(K::unhealthy, "skipped")), std::nullopt) << "the same error once";
  EXPECT_EQ(lines.line_for(health(K::unhealthy, "other")), "exec: plugin notes: other\n");
  EXPECT_EQ(lines.line_for(health(K::degraded, std::nullopt)), std::nullopt);
  EXPECT_EQ(lines.line_for(health(K::unhealthy, "other")), "exec: plugin notes: other\n") << "again after recovery";
}

TEST(SerializeEventTest, OneCompactLine) {
  auto line = serialize_event_jsonl(tool_call("shell_exec", boost::json::parse(R"({"command":"ls"})")));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->back(), '\n');
  EXPECT_EQ(line->find('\n'), line->size() - 1);
  EXPECT_NE(line->find("\"type\":\"tool_call\""), std::string::npos) << *line;
}

core::Message assistant(std::vector<core::ContentBlock> blocks, bool harness = false) {
  core::Message::Assistant a;
  a.blocks = std::move(blocks);
  a.prompt_id = core::PromptId::new_v7();
  a.harness_generated = harness;
  return core::Message{std::move(a)};
}
core::ContentBlock text(std::string t) { return core::ContentBlock{core::ContentBlock::Text{std::move(t), std::nullopt}}; }
core::ContentBlock tool_use() {
  return core::ContentBlock{core::ContentBlock::ToolUse{"c1", "shell_exec", boost::json::object{}, std::nullopt}};
}
core::Message user(std::string t) {
  return core::Message{core::Message::User{std::move(t), core::PromptId::new_v7(), core::MessageUserKind::human, {}}};
}

TEST(LastAssistantTextTest, SkipsHarnessCannedAndToolOnlyMessages) {
  namespace tp = daemon::agent_loop::turn_runner_impl::text_policy;
  const std::vector<core::Message> history = {
      assistant({text("first "), text("answer")}),
      user("more"),
      assistant({text(tp::default_refusal_note_text())}),
      assistant({text("generated")}, true),
      assistant({tool_use()}),
  };
  EXPECT_EQ(extract_last_assistant_text(history), "first answer");
  EXPECT_EQ(extract_last_assistant_text({user("x"), assistant({tool_use()})}), std::nullopt);
}

TEST(WriteExecStdoutTest, CapturedPayloadOrFallback) {
  const std::vector<core::Message> history = {assistant({text("the text")})};
  struct Row {
    const char* name;
    std::optional<std::string> payload;
    bool default_schema;
    std::string out, err;
    bool nothing_printed;
  };
  const std::string warning =
      "exec: captured exec_structured_output payload is missing a string `output` field; falling back to the last "
      "assistant text\n";
  const Row rows[] = {
      {"raw output string", R"({"output":"done \"quoted\""})", true, "done \"quoted\"\n", "", false},
      {"empty output string", R"({"output":""})", true, "\n", "", false},
      {"numeric output", R"({"output":3})", true, "the text\n", warning, false},
      {"no payload, default", std::nullopt, true, "the text\n", "", false},
      {"custom payload", R"({"b":1,"a":"x"})", false, "{\"b\":1,\"a\":\"x\"}\n", "", false},
      {"custom, nothing", std::nullopt, false, "", "", true},
  };
  for (const Row& row : rows) {
    std::string out, err;
    CapturedOutput captured{row.payload ? std::optional(boost::json::parse(*row.payload)) : std::nullopt, row.default_schema};
    auto written = write_exec_stdout(
        captured, history, [&](std::string_view t) { out += t; return true; },
        [&](std::string_view t) { err += t; return true; });
    ASSERT_TRUE(written) << row.name;
    EXPECT_EQ(out, row.out) << row.name;
    EXPECT_EQ(err, row.err) << row.name;
    EXPECT_EQ(written->nothing_printed, row.nothing_printed) << row.name;
  }
  std::string out;
  auto failed = write_exec_stdout({boost::json::parse(R"({"output":"x"})"), true}, history,
                                  [](std::string_view) { return false; }, [](std::string_view) { return true; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ExecError::Kind::Io);
}

}  // namespace
}  // namespace ow::cli::exec
