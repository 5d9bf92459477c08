#include "daemon/tools/ask_user_question.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/tool/ask_user_question_outcome.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/state/human_presence.hpp"
#include "daemon/tools/test_project.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::tools {
namespace {

using namespace std::chrono_literals;
using core::AskUserQuestion;
using core::AskUserQuestionMode;
using core::AskUserQuestionOption;
using core::ToolOutput;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

AskUserQuestionOption option(std::string id) { return {id, id + " label", id + " description", std::nullopt}; }

AskUserQuestion question(std::string id, AskUserQuestionMode mode = AskUserQuestionMode::single_select,
                         std::vector<AskUserQuestionOption> options = {}) {
  return {std::move(id), std::nullopt, "Which one?", mode, true, std::move(options)};
}

TEST(AskUserQuestionValidation, EveryProblemInOnePass) {
  struct Row {
    std::string name;
    std::vector<AskUserQuestion> questions;
    std::optional<std::string> want;   // nothing: valid
  };
  std::vector<Row> rows;
  rows.push_back({"no questions", {}, "questions length must be 1..=4"});
  {
    std::vector<AskUserQuestion> five = {question("a"), question("b"), question("c"), question("d"), question("e")};
    five[4].question = " \t";
    rows.push_back({"five questions, each still checked", five,
                    "questions length must be 1..=4\n- question \"e\" question must be non-empty"});
  }
  rows.push_back({"blank id", {question("  ")}, "question at index 0 id is required"});
  rows.push_back({"65-character id", {question("b"), question(repeat("x", 65))},
                  "question at index 1 id exceeds 64 characters"});
  rows.push_back({"64 multi-byte characters in an id", {question(repeat("é", 64))}, std::nullopt});
  rows.push_back({"id shown in debug form", {question("say \"hi\""), question("say \"hi\"")},
                  R"(question "say \"hi\"" has a duplicate question id)"});
  rows.push_back({"two blank ids", {question(""), question(" ")},
                  "question at index 0 id is required\n- question at index 1 id is required"});
  rows.push_back({"blank ids that are equal", {question(""), question("")},
                  "question at index 0 id is required\n- question at index 1 id is required\n- question at index 1 "
                  "has a duplicate question id"});
  {
    auto q = question("a");
    q.allow_free_text = false;
    rows.push_back({"free text refused", {q}, "question \"a\" must allow free text; every question includes a custom "
                                              "answer path"});
  }
  rows.push_back({"single_select without options", {question("a")}, std::nullopt});
  rows.push_back({"multi_select without options", {question("a", AskUserQuestionMode::multi_select)},
                  "multi_select question \"a\" needs options"});
  rows.push_back({"multi_select with options", {question("a", AskUserQuestionMode::multi_select, {option("x")})},
                  std::nullopt});
  rows.push_back({"text with an option", {question("a", AskUserQuestionMode::text, {option("x")})},
                  "text question \"a\" must not include options"});
  rows.push_back({"text without options", {question("a", AskUserQuestionMode::text)}, std::nullopt});
  {
    auto q = question("a", AskUserQuestionMode::single_select, {option("w"), option("x"), option("y"), option("x")});
    q.options[3].label = "";
    rows.push_back({"four options, each still checked", {q},
                    "question \"a\" has too many options\n- question \"a\" option at index 3 has a duplicate option "
                    "id\n- question \"a\" option at index 3 label must be non-empty"});
  }
  {
    auto q = question("a", AskUserQuestionMode::single_select, {option("x")});
    q.options[0].justification = "   ";
    rows.push_back({"justification of spaces", {q},
                    "question \"a\" option at index 0 justification must be non-empty"});
  }
  {
    auto q = question("a", AskUserQuestionMode::single_select, {option("x"), option("y")});
    q.options[0].id = repeat("o", 65);
    q.options[1].label = repeat("l", 81);
    q.options[1].description = repeat("d", 513);
    q.options[1].justification = repeat("j", 513);
    rows.push_back({"option limits", {q},
                    "question \"a\" option at index 0 id exceeds 64 characters\n- question \"a\" option at index 1 "
                    "label exceeds 80 characters\n- question \"a\" option at index 1 description exceeds 512 "
                    "characters\n- question \"a\" option at index 1 justification exceeds 512 characters"});
    auto fits = question("a", AskUserQuestionMode::single_select, {option(repeat("o", 64))});
    fits.options[0].label = repeat("l", 80);
    fits.options[0].description = repeat("d", 512);
    fits.options[0].justification = repeat("j", 512);
    rows.push_back({"option limits met", {fits}, std::nullopt});
  }
  {
    auto fits = question("a");
    fits.context = repeat("c", 24576);
    fits.question = repeat("q", 512);
    auto over = question("b");
    over.context = repeat("c", 24577);
    over.question = repeat("q", 513);
    rows.push_back({"context and question limits", {fits, over},
                    "question \"b\" question exceeds 512 characters\n- question \"b\" context exceeds 24576 "
                    "characters"});
    auto blank = question("c");
    blank.context = "\u3000";
    rows.push_back({"blank context (Unicode white space)", {blank}, "question \"c\" context must be non-empty"});
  }
  for (const auto& row : rows) {
    EXPECT_EQ(validate_ask_user_question_payload({row.questions}), row.want) << row.name;
  }
}

TEST(AskUserQuestionValidation, FortyProblemsListThirtyTwo) {
  auto broken = [] {
    AskUserQuestion q{"", std::nullopt, "", AskUserQuestionMode::single_select, false, {}};
    for (int i = 0; i < 4; ++i) q.options.push_back({"", "", "", std::nullopt});
    return q;   // 19 problems, one more as a duplicate of an earlier blank id
  };
  auto first = broken();
  first.context = " ";
  const auto joined = validate_ask_user_question_payload({{first, broken()}});
  ASSERT_TRUE(joined);
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = joined->find("\n- ", from)) != std::string::npos; from = at + 3)
    lines.push_back(joined->substr(from, at - from));
  lines.push_back(joined->substr(from));
  ASSERT_EQ(lines.size(), 33u) << *joined;
  EXPECT_EQ(lines.front(), "question at index 0 id is required");
  EXPECT_EQ(lines[1], "question at index 0 question must be non-empty");
  EXPECT_EQ(lines[2], "question at index 0 context must be non-empty");
  EXPECT_EQ(lines.back(), "8 additional validation error(s) not shown");
}

// Answers every question with a fixed result and counts the calls.
class FakeCoordinator final : public core::AskUserQuestionCoordinator {
 public:
  rt::Task<core::AskUserQuestionOutcome> ask_user_question(
      std::shared_ptr<const core::AskUserQuestionPayload> payload) override {
    ++calls;
    seen = *payload;
    co_return core::AskUserQuestionOutcome{ToolOutput::success("answered")};
  }
  std::atomic<int> calls{0};
  core::AskUserQuestionPayload seen;
};

struct ToolFixture {
  rt::TestRuntime rt;
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
  core::ToolContext context{"/tmp", {}, nullptr, "session", "agent"};
  ToolFixture() {
    context.in_active_turn = true;
    context.ask_user_question = coordinator;
  }
  ToolOutput run(const std::string& input) {
    AskUserQuestionTool tool;
    return rt.block_on(tool.execute(boost::json::parse(input), context));
  }
};

const std::string kValidInput = R"({"questions":[{"id":"a","question":"Which?","mode":"text"}]})";

TEST(AskUserQuestionTool, RefusalsBeforeAsking) {
  struct Row {
    std::string name;
    std::function<void(core::ToolContext&)> setup;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"no active turn", [](auto& c) { c.in_active_turn = false; },
       "ask_user_question is unavailable outside an active turn"},
      {"no active turn, prefixed", [](auto& c) { c.in_active_turn = false, c.tool_name_prefix = "wrap_"; },
       "wrap_ask_user_question is unavailable outside an active turn"},
      {"sub-agent", [](auto& c) { c.is_subagent = true; }, "ask_user_question is unavailable in subagent contexts"},
      {"no coordinator", [](auto& c) { c.ask_user_question = nullptr; },
       "operation not available in this context: ask_user_question is unavailable in this context"},
  };
  for (const auto& row : rows) {
    ToolFixture f;
    row.setup(f.context);
    const ToolOutput out = f.run(kValidInput);
    EXPECT_TRUE(out.is_error) << row.name;
    EXPECT_EQ(text_of(out), row.want) << row.name;
    EXPECT_EQ(f.coordinator->calls.load(), 0) << row.name;
  }
}

TEST(AskUserQuestionTool, InputThatDoesNotParseOrValidate) {
  ToolFixture f;
  const ToolOutput missing = f.run(R"({"question":[]})");
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(text_of(missing).rfind(
                "ask_user_question invalid input: input does not match the tool schema: missing field `questions`", 0),
            0u)
      << text_of(missing);
  const ToolOutput bad_mode = f.run(R"({"questions":[{"id":"a","question":"?","mode":"sometimes"}]})");
  EXPECT_NE(text_of(bad_mode).find("input does not match the tool schema: unknown variant `sometimes`"),
            std::string::npos)
      << text_of(bad_mode);
  const ToolOutput bad_flag = f.run(R"({"questions":[{"id":"a","question":"?","mode":"text","allow_free_text":"yes"}]})");
  EXPECT_NE(text_of(bad_flag).find("input does not match the tool schema: invalid type"), std::string::npos)
      << text_of(bad_flag);
  const ToolOutput no_id = f.run(R"({"questions":[{"question":"?","mode":"text"}]})");
  EXPECT_EQ(text_of(no_id).rfind("ask_user_question invalid input: question at index 0 id is required\n\n", 0), 0u)
      << text_of(no_id);
  EXPECT_NE(text_of(no_id).find("Recovery guidance:"), std::string::npos);
  const ToolOutput refused = f.run(R"({"questions":[{"id":"a","question":"?","mode":"text","allow_free_text":false}]})");
  EXPECT_NE(text_of(refused).find("question \"a\" must allow free text"), std::string::npos);
  EXPECT_EQ(f.coordinator->calls.load(), 0);

  // allow_free_text and options may be left out.
  const ToolOutput asked = f.run(R"({"questions":[{"id":"a","question":"?","mode":"single_select"}]})");
  EXPECT_FALSE(asked.is_error);
  ASSERT_EQ(f.coordinator->seen.questions.size(), 1u);
  EXPECT_TRUE(f.coordinator->seen.questions[0].allow_free_text);
  EXPECT_TRUE(f.coordinator->seen.questions[0].options.empty());
}

TEST(AskUserQuestionTool, UnknownKeysPassTheToolButNotTheSchemaCheck) {
  const std::string input =
      R"({"questions":[{"id":"a","question":"?","mode":"single_select","colour":"red",)"
      R"("options":[{"id":"x","label":"X","description":"d","extra":1}]}],"note":true})";
  ToolFixture f;
  const ToolOutput out = f.run(input);
  EXPECT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(text_of(out), "answered");
  EXPECT_EQ(f.coordinator->seen.questions.at(0).options.at(0).id, "x");

  AskUserQuestionTool tool;
  const core::ToolDefinition definition = f.rt.block_on(tool.definition());
  core::ToolInputValidatorCache validators;
  EXPECT_EQ(validators.validate("", definition, boost::json::parse(kValidInput)), std::nullopt);
  const auto refused = validators.validate("", definition, boost::json::parse(input));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
}

TEST(AskUserQuestionTool, DefinitionAndFlags) {
  AskUserQuestionTool tool;
  rt::TestRuntime rt;
  const core::ToolDefinition d = rt.block_on(tool.definition());
  EXPECT_EQ(d.name, "ask_user_question");
  EXPECT_EQ(d.strict, std::nullopt);
  ASSERT_EQ(d.examples.size(), 3u);
  EXPECT_EQ(d.examples[0].label, "Ask one concise decision question");
  EXPECT_TRUE(d.description.ends_with("it cannot be batched with other tool calls."));
  const auto& schema = d.input_schema.as_object();
  std::vector<std::string> keys;
  for (const auto& member : schema) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "additionalProperties", "properties", "required"}));
  const auto& item = schema.at("properties").at("questions").at("items").as_object();
  keys.clear();
  for (const auto& member : item.at("properties").as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "context", "question", "mode", "allow_free_text", "options"}));
  // Every example passes both the schema and the tool's own checks.
  core::ToolInputValidatorCache validators;
  for (const auto& example : d.examples) {
    EXPECT_EQ(validators.validate("", d, example.input), std::nullopt) << example.label;
    auto parsed = rl::try_from_value<AskUserQuestionInputPayload>(example.input);
    ASSERT_TRUE(parsed) << example.label;
    EXPECT_EQ(validate_ask_user_question_payload(to_wire_payload(*parsed)), std::nullopt) << example.label;
  }
  EXPECT_TRUE(tool.is_read_only());
  EXPECT_TRUE(tool.requires_exclusive_batch());
  EXPECT_TRUE(tool.is_foreground_control_tool());
  EXPECT_FALSE(tool.excluded_from_subagents());
  EXPECT_EQ(tool.cancellation_mode(), core::ToolCancellationMode::Standard);
}

TEST(AskUserQuestionTool, AutonomousContinuationWithoutARecentHuman) {
  struct Row {
    std::string name;
    bool autonomous;
    std::optional<std::chrono::seconds> admitted_ago;   // nothing: no presence store
    bool asked;
  };
  const std::vector<Row> rows = {
      {"admitted 181 s ago", true, 181s, false},
      {"admitted 179 s ago", true, 179s, true},
      {"no presence store", true, std::nullopt, false},
      {"not autonomous, nobody recent", false, 181s, true},
      {"not autonomous, no presence store", false, std::nullopt, true},
  };
  for (const auto& row : rows) {
    ToolFixture f;
    f.context.autonomous_continuation = row.autonomous;
    if (row.admitted_ago) {
      auto clock = std::make_shared<rt::ManualClock>();
      auto presence = std::make_shared<state::HumanPresence>(clock);
      presence->record_human_admission();
      clock->advance(*row.admitted_ago);
      f.context.human_presence = presence;
    }
    const ToolOutput out = f.run(kValidInput);
    EXPECT_FALSE(out.is_error) << row.name;
    EXPECT_EQ(f.coordinator->calls.load(), row.asked ? 1 : 0) << row.name;
    EXPECT_EQ(text_of(out), row.asked ? "answered" : std::string(kAutonomousContinuationText)) << row.name;
  }
  // The continuation text comes before any input check.
  ToolFixture f;
  f.context.autonomous_continuation = true;
  EXPECT_EQ(text_of(f.run(R"({"questions":[]})")), kAutonomousContinuationText);
}

}  // namespace
}  // namespace ow::daemon::tools
