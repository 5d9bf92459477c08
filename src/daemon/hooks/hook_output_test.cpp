// How each event's record reads a handler's answer: standard output at exit 0, the exit-2
// rules, and the texts the hook points take from an output.
#include "daemon/hooks/hook_output.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "daemon/hooks/bash_runner.hpp"

namespace ow::daemon::hooks {
namespace {

using core::HookOutcome;

struct ParseCase {
  std::string event;
  std::string stdout_text;
  std::string expected;  // the normalised output, or the start of an error message
};

TEST(HookOutput, ParseStdoutPerRecord) {
  const std::vector<ParseCase> table = {
      {"session_start", "", R"({"outcome":"allow"})"},
      {"session_start", "\n  \t\r\f", R"({"outcome":"allow"})"},
      {"session_start", "\v", "malformed typed hook stdout: "},
      {"session_start", R"({"additional_context":null,"outcome":"allow"})", R"({"outcome":"allow"})"},
      {"session_start", R"({"outcome":"allow","reason":"x"})", "malformed typed hook stdout: "},
      {"notification", R"({"outcome":"allow","reason":"x"})", R"({"outcome":"allow"})"},
      {"notification", R"({"outcome":"suppress"})", R"({"outcome":"suppress"})"},
      {"notification", R"({"outcome":"deny"})", "malformed typed hook stdout: "},
      {"post_tool_use", R"({"outcome":"error"})", "malformed typed hook stdout: "},
      {"post_tool_use", R"({"outcome":"acknowledged","x":1})", R"({"outcome":"acknowledged"})"},
      {"post_tool_use", R"({"outcome":"error","message":"m","x":1})", "malformed typed hook stdout: "},
      {"pre_tool_use", R"({"reason":"no","outcome":"deny"})", R"({"outcome":"deny","reason":"no"})"},
      {"pre_tool_use", R"({"outcome":"allow","anything":[1]})", R"({"outcome":"allow"})"},
      {"pre_tool_use", R"({"outcome":"allow"} {"outcome":"allow"})", "malformed typed hook stdout: "},
      {"stop", R"({"outcome":"stop","x":1})", R"({"outcome":"stop"})"},
      {"stop", R"({"outcome":"continue","stdout":"go on"})", R"({"outcome":"continue","stdout":"go on"})"},
      {"pre_user_prompt", R"({"outcome":"reject","reason":3})", "malformed typed hook stdout: "},
      {"pre_compaction", R"({"outcome":"allow","prepend_to_prompt":"p"})", R"({"outcome":"allow","prepend_to_prompt":"p"})"},
      {"pre_model_turn", "not json", "malformed typed hook stdout: "},
  };
  for (const ParseCase& c : table) {
    const boost::json::object out = parse_stdout(c.event, c.stdout_text);
    const std::string text = boost::json::serialize(out);
    if (c.expected.starts_with("{")) {
      EXPECT_EQ(text, c.expected) << c.event << " " << c.stdout_text;
    } else {
      EXPECT_TRUE(error_message(out).value_or("").starts_with(c.expected)) << c.event << " " << c.stdout_text << " -> " << text;
    }
  }
  EXPECT_TRUE(error_message(parse_wasm_output("stop", "")).value_or("").starts_with("malformed typed wasm hook output: "));
}

struct Exit2Case {
  std::string event;
  std::string stdout_text;
  std::string stderr_text;
  std::string expected;
};

TEST(HookOutput, ExitTwoFollowsTheEventsRule) {
  const std::vector<Exit2Case> table = {
      {"post_tool_use", "ignored", "", R"({"outcome":"error","message":"exit 2 on fire-and-forget event"})"},
      {"subagent_stop", "", "why\n", R"({"outcome":"error","message":"exit 2 on fire-and-forget event: why\n"})"},
      {"session_start", "", "T", R"({"outcome":"error","message":"exit 2 on event without blocking semantics: T"})"},
      {"notification", "", "", R"({"outcome":"error","message":"exit 2 on event without blocking semantics"})"},
      {"pre_tool_use", R"({"outcome":"allow"})", "",
       R"({"outcome":"error","message":"exit 2 typed hook stdout must map to Blocked, got Allowed"})"},
      {"pre_tool_use", "rm is forbidden\n", "", R"({"outcome":"deny","stdout":"rm is forbidden\n"})"},
      {"pre_tool_use", " \n", "err", R"({"outcome":"deny","stderr":"err"})"},
      {"pre_tool_use", R"({"outcome":"deny","reason":"r"})", "dropped", R"({"outcome":"deny","reason":"r"})"},
      {"stop", R"({"outcome":"error","message":"m"})", "",
       R"({"outcome":"error","message":"exit 2 typed hook stdout must map to Blocked, got Error"})"},
      {"pre_model_turn", "try again", "e", R"({"outcome":"retry","stdout":"try again","stderr":"e"})"},
      {"pre_user_prompt", "no thanks", "e", R"({"outcome":"reject","reason":"no thanks"})"},
      {"pre_user_prompt", "", "", R"({"outcome":"reject"})"},
      {"pre_compaction", "", "later", R"({"outcome":"cancel","reason":"later"})"},
  };
  for (const Exit2Case& c : table)
    EXPECT_EQ(boost::json::serialize(from_exit2(c.event, c.stdout_text, c.stderr_text)), c.expected)
        << c.event << " " << c.stdout_text;
}

boost::json::object read(std::string_view event, std::string_view text) {
  std::string error;
  auto out = read_output(event, text, &error);
  EXPECT_TRUE(out) << text << ": " << error;
  return out.value_or(boost::json::object{});
}

TEST(HookOutput, TheTextsHookPointsRead) {
  // additional_context trims to test but returns the text untrimmed.
  EXPECT_EQ(additional_context("session_start", read("session_start", R"({"outcome":"allow","additional_context":" a "})")),
            " a ");
  EXPECT_EQ(additional_context("session_start", read("session_start", R"({"outcome":"allow","additional_context":"\u2003 "})")),
            std::nullopt);
  EXPECT_EQ(additional_context("pre_user_prompt", read("pre_user_prompt", R"({"outcome":"reject","reason":"r"})")), "r");
  // A deny with a blank reason: the stdout is the context, the blank reason the denial.
  const auto deny = read("pre_tool_use", R"({"outcome":"deny","reason":" ","stdout":"out"})");
  EXPECT_EQ(additional_context("pre_tool_use", deny), "out");
  EXPECT_EQ(denial_reason(deny), " ");
  EXPECT_EQ(denial_reason(read("pre_tool_use", R"({"outcome":"deny"})")), "");
  EXPECT_EQ(denial_reason(read("pre_tool_use", R"({"outcome":"allow"})")), std::nullopt);
  // The retry fields read in opposite orders.
  const auto retry = read("pre_model_turn", R"({"outcome":"retry","reason":"why","stdout":" "})");
  EXPECT_EQ(injection_text(retry), " ");
  EXPECT_EQ(additional_context("pre_model_turn", retry), "why");
  const auto cont = read("stop", R"({"outcome":"continue","reason":"r","stdout":" "})");
  EXPECT_EQ(injection_text(cont), " ");
  EXPECT_EQ(additional_context("stop", cont), "r");
  EXPECT_EQ(rejection_reason(read("pre_user_prompt", R"({"outcome":"reject","reason":"  "})")), std::nullopt);
  EXPECT_EQ(rejection_reason(read("pre_user_prompt", R"({"outcome":"reject","reason":"no"})")), "no");
  EXPECT_EQ(error_message(read("stop", R"({"outcome":"error","message":""})")), "");
}

TEST(HookOutput, OutcomeClassesPerEvent) {
  const std::vector<std::tuple<std::string, std::string, HookOutcome>> table = {
      {"pre_tool_use", "deny", HookOutcome::blocked},      {"pre_tool_use", "allow", HookOutcome::allowed},
      {"pre_model_turn", "retry", HookOutcome::blocked},   {"stop", "continue", HookOutcome::blocked},
      {"stop", "stop", HookOutcome::allowed},              {"pre_user_prompt", "reject", HookOutcome::blocked},
      {"pre_compaction", "cancel", HookOutcome::blocked},  {"pre_compaction", "suppress", HookOutcome::suppressed},
      {"notification", "suppress", HookOutcome::suppressed}, {"subagent_stop", "acknowledged", HookOutcome::allowed},
      {"session_start", "error", HookOutcome::error},
  };
  for (const auto& [event, tag, outcome] : table)
    EXPECT_EQ(hook_outcome(event, boost::json::object{{"outcome", tag}}), outcome) << event << " " << tag;
}

TEST(HookOutput, BuiltinErrorOutputsAndValidity) {
  EXPECT_EQ(builtin_error_output("post_tool_use", "boom").value(), R"({"outcome":"error","message":"boom"})");
  EXPECT_EQ(builtin_error_output("Stop", "m").error(), "unknown hook event 'Stop'");
  EXPECT_FALSE(builtin_event_output_is_valid("stop", ""));
  EXPECT_FALSE(builtin_event_output_is_valid("nope", R"({"outcome":"stop"})"));
  EXPECT_FALSE(builtin_event_output_is_valid("stop", R"({"outcome":"stop"} 1)"));
  EXPECT_TRUE(builtin_event_output_is_valid("subagent_stop", R"({"outcome":"acknowledged"})"));
  EXPECT_FALSE(builtin_event_output_is_valid("stop", R"({"outcome":"acknowledged"})"));
}

TEST(HookOutput, TailBytesStartsOnACharacterBoundary) {
  const std::string ascii(10000, 'a');
  EXPECT_EQ(tail_bytes(ascii, 4096).size(), 4096u);
  // "é" is two bytes; cut so that byte 4096 from the end is its second byte.
  const std::string mixed = std::string(100, 'a') + "\xC3\xA9" + std::string(4095, 'b');
  EXPECT_EQ(tail_bytes(mixed, 4096), std::string(4095, 'b'));
  EXPECT_EQ(tail_bytes("short", 4096), "short");
}

}  // namespace
}  // namespace ow::daemon::hooks
