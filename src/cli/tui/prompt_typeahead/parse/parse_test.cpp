// The slash-line parser and the typeahead query, as tables of typed lines.
#include "cli/tui/prompt_typeahead/parse/parse.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace ow::cli::tui::prompt_typeahead::parse {
namespace {

using slash_commands::FyiCommand;
using slash_commands::GoalCommand;
using slash_commands::ModelOptionCommand;
using slash_commands::SlashArgumentKind;
using slash_commands::SlashCommandKind;
using slash_commands::SystemAction;
using K = PromptTypeaheadKind;

SlashSubmit action(SystemAction a) { return {SlashSubmit::SystemAction{a}}; }
SlashSubmit picker(SlashArgumentKind k) { return {SlashSubmit::OpenArgumentPicker{k}}; }
SlashSubmit argument(SlashArgumentKind k, std::string value, std::string raw) {
  return {SlashSubmit::Argument{k, std::move(value), std::move(raw)}};
}
SlashSubmit goal(GoalCommand::Status) { return {SlashSubmit::Goal{GoalCommand{GoalCommand::Status{}}}}; }
SlashSubmit goal_set(std::string text) { return {SlashSubmit::Goal{GoalCommand{GoalCommand::Set{std::move(text)}}}}; }
SlashSubmit option(ModelOptionCommand c) { return {SlashSubmit::ModelOption{std::move(c)}}; }
core::RequestOptionKey key(const char* k) { return core::RequestOptionKey::make(k).value(); }
core::RequestOptionValue text_value(const char* v) {
  return core::RequestOptionValue::open(core::BoundedRequestOptionString::make(v).value());
}

// A scoped OSTRAWIND_DISABLE_FEEDBACK.
struct FeedbackEnv {
  explicit FeedbackEnv(const char* value) { ::setenv("OSTRAWIND_DISABLE_FEEDBACK", value, 1); }
  ~FeedbackEnv() { ::unsetenv("OSTRAWIND_DISABLE_FEEDBACK"); }
};

TEST(SlashTable, ThirtyRowsInOrderWithAliasesKindsAndHiddenFlag) {
  struct Row {
    std::string_view name;
    std::vector<std::string_view> aliases;
    SlashCommandKind kind;
  };
  using C = SlashCommandKind;
  using A = SlashArgumentKind;
  using S = SystemAction;
  const std::vector<Row> expected{
      {"/model", {"/models"}, C::argument(A::Model)},
      {"/model-option", {"/model-options"}, C::model_option()},
      {"/lsp", {}, C::lsp()},
      {"/facet", {}, C::argument(A::Facet)},
      {"/permissions", {"/permission"}, C::argument(A::Permissions)},
      {"/title", {}, C::text(S::Title)},
      {"/star-session", {}, C::system(S::StarSession)},
      {"/compact", {}, C::text(S::Compact)},
      {"/clear", {"/new"}, C::system(S::ClearContext)},
      {"/reset-shell", {}, C::system(S::ResetShell)},
      {"/help", {}, C::system(S::Help)},
      {"/rewind", {}, C::system(S::Rewind)},
      {"/todo", {"/todos"}, C::argument(A::Todo)},
      {"/jobs", {"/job"}, C::argument(A::Jobs)},
      {"/mcp", {}, C::argument(A::McpServer)},
      {"/refresh", {}, C::system(S::Refresh)},
      {"/quit", {"/exit"}, C::system(S::Quit)},
      {"/detach", {}, C::system(S::Detach)},
      {"/version", {}, C::system(S::Version)},
      {"/inputdebug", {}, C::system(S::InputDebug)},
      {"/daemon-reload", {"/reload"}, C::system(S::DaemonReload)},
      {"/adventurously-auto-approve-plan", {}, C::system(S::AdventurousHandoff)},
      {"/goal", {}, C::system(S::Goal)},
      {"/theme", {"/themes"}, C::argument(A::Theme)},
      {"/feedback", {}, C::system(S::Feedback)},
      {"/bg-shell", {}, C::system(S::BackgroundShell)},
      {"/license", {}, C::system(S::License)},
      {"/export-session", {}, C::system(S::ExportSession)},
      {"/plugins", {}, C::system(S::Plugins)},
      {"/fyi", {}, C::system(S::Fyi)},
  };
  const auto table = slash_commands::slash_command_table();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].name) << i;
    EXPECT_EQ(std::vector<std::string_view>(table[i].aliases.begin(), table[i].aliases.end()), expected[i].aliases)
        << table[i].name;
    EXPECT_EQ(table[i].kind, expected[i].kind) << table[i].name;
    EXPECT_EQ(table[i].hidden, table[i].name == "/adventurously-auto-approve-plan") << table[i].name;
    EXPECT_FALSE(table[i].description.empty()) << table[i].name;
  }
  EXPECT_EQ(table[0].description, "Switch model");
  EXPECT_EQ(table[29].description, "Toggle the update history; open and close show or hide the updates");
}

TEST(SlashTable, KindEqualityIgnoresThePayloadOfPayloadFreeTags) {
  EXPECT_EQ((SlashCommandKind{SlashCommandKind::Tag::Lsp, 3}), SlashCommandKind::lsp());
  EXPECT_EQ((SlashCommandKind{SlashCommandKind::Tag::ModelOption, 9}), SlashCommandKind::model_option());
  EXPECT_NE(SlashCommandKind::system(SystemAction::Help), SlashCommandKind::system(SystemAction::Rewind));
  EXPECT_NE(SlashCommandKind::system(SystemAction::Title), SlashCommandKind::text(SystemAction::Title));
}

TEST(SlashLookup, NameOrAliasAsciiCaseInsensitive) {
  struct Row {
    std::string_view typed;
    std::string_view found;  // empty: none
  };
  const std::vector<Row> rows{
      {"/MODELS", "/model"}, {"/Model", "/model"},   {"/new", "/clear"},  {"/EXIT", "/quit"},
      {"/reload", "/daemon-reload"}, {"/model-Options", "/model-option"}, {"/mode", ""}, {"/modelx", ""},
      {"model", ""},         {"/ＭODEL", ""},  // only A-Z fold
  };
  for (const Row& row : rows) {
    const SlashCommandSpec* found = find_slash_command(row.typed, false);
    EXPECT_EQ(found ? found->name : std::string_view{}, row.found) << row.typed;
  }
}

TEST(SlashParse, Submits) {
  struct Row {
    std::string_view text;
    std::optional<SlashSubmit> expected;
  };
  using A = SlashArgumentKind;
  using S = SystemAction;
  const std::vector<Row> rows{
      {"/MODELS foo", argument(A::Model, "foo", "/MODELS foo")},
      {"  /model gpt-5  ", argument(A::Model, "gpt-5", "/model gpt-5")},
      {"/model", picker(A::Model)},
      {"/model \"a b\"", argument(A::Model, "a b", "/model \"a b\"")},
      {"/model \"a \\\"q\\\" \\\\\"  ", argument(A::Model, "a \"q\" \\", "/model \"a \\\"q\\\" \\\\\"")},
      {"/model a\"b", argument(A::Model, "a\"b", "/model a\"b")},
      {"/model \"a b", std::nullopt},
      {"/model \"a\"b", std::nullopt},
      {"/facet", picker(A::Facet)},
      {"/permissions Bypass+", argument(A::Permissions, "Bypass+", "/permissions Bypass+")},
      {"/theme", picker(A::Theme)},
      {"/todo", action(S::ShowTodos)},
      {"/todos 3", argument(A::Todo, "3", "/todos 3")},
      {"/jobs", action(S::ShowJobs)},
      {"/mcp", picker(A::McpServer)},
      {"/mcp github", picker(A::McpServer)},
      {"/mcp github enable", SlashSubmit{SlashSubmit::Mcp{"github", "enable"}}},
      {"/mcp github   disable  ", SlashSubmit{SlashSubmit::Mcp{"github", "disable"}}},
      {"/mcp github Enable", std::nullopt},
      {"/clear", action(S::ClearContext)},
      {"/new", action(S::ClearContext)},
      {"/exit", action(S::Quit)},
      {"/exit now", std::nullopt},
      {"/title", SlashSubmit{SlashSubmit::TextAction{S::Title, ""}}},
      {"/title   My  title ", SlashSubmit{SlashSubmit::TextAction{S::Title, "My  title"}}},
      {"/compact  keep the tests  ", SlashSubmit{SlashSubmit::TextAction{S::Compact, "keep the tests"}}},
      {"/lsp", SlashSubmit{SlashSubmit::LspStatus{}}},
      {"/lsp STATUS", SlashSubmit{SlashSubmit::LspStatus{}}},
      {"/lsp status now", std::nullopt},
      {"/goal", goal(GoalCommand::Status{})},
      {"/goal set  ship it ", goal_set("ship it")},
      {"/goal pause later", SlashSubmit{SlashSubmit::Goal{GoalCommand{GoalCommand::Pause{}}}}},
      {"/goal resume", SlashSubmit{SlashSubmit::Goal{GoalCommand{GoalCommand::Resume{}}}}},
      {"/goal clear", SlashSubmit{SlashSubmit::Goal{GoalCommand{GoalCommand::Clear{}}}}},
      {"/goal set", std::nullopt},
      {"/goal Set x", std::nullopt},
      {"/goal status", std::nullopt},
      {"/fyi", SlashSubmit{SlashSubmit::Fyi{FyiCommand::Toggle}}},
      {"/fyi open now", SlashSubmit{SlashSubmit::Fyi{FyiCommand::Open}}},
      {"/fyi close", SlashSubmit{SlashSubmit::Fyi{FyiCommand::Close}}},
      {"/fyi Open", std::nullopt},
      {"/model-option", option({ModelOptionCommand::Status{}})},
      {"/model-option Status", option({ModelOptionCommand::Status{}})},
      {"/model-option reasoning high", option({ModelOptionCommand::Set{key("reasoning"), text_value("high")}})},
      {"/model-option reasoning \"very high\"", option({ModelOptionCommand::Set{key("reasoning"), text_value("very high")}})},
      {"/model-option verbose TRUE",
       option({ModelOptionCommand::Set{key("verbose"), core::RequestOptionValue::boolean(true)}})},
      {"/model-option verbose false",
       option({ModelOptionCommand::Set{key("verbose"), core::RequestOptionValue::boolean(false)}})},
      {"/model-option reasoning Unset", option({ModelOptionCommand::Unset{key("reasoning")}})},
      {"/model-option reasoning inherit", option({ModelOptionCommand::Unset{key("reasoning")}})},
      {"/model-option Reasoning high", std::nullopt},
      {"/model-option a b c", std::nullopt},
      {"/model-option a \"b", std::nullopt},
      {"/model-option reasoning", std::nullopt},
      {"/model-option r " + std::string(513, 'x'), std::nullopt},
      {"/help", action(S::Help)},
      {"/help me", std::nullopt},
      {"/frobnicate now", std::nullopt},
      {"hello /model x", std::nullopt},
      {"/model x\nsecond line", std::nullopt},
      {"\n  \r\n/model x\r\n  \n", argument(A::Model, "x", "/model x")},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_slash_submit(row.text), row.expected) << row.text;
}

TEST(SlashParse, FeedbackIsAbsentWhileDisabled) {
  EXPECT_EQ(parse_slash_submit("/feedback"), action(SystemAction::Feedback));
  {
    FeedbackEnv env("1");
    EXPECT_EQ(parse_slash_submit("/feedback"), std::nullopt);
    EXPECT_EQ(slash_command_rejection_message("/feedback now"), std::nullopt) << "not a command: goes to the agent";
    EXPECT_EQ(parse_active_typeahead(std::vector<std::string>{"/feedback x"}, 1, 0, 11), std::nullopt);
  }
  FeedbackEnv other("true");
  EXPECT_EQ(parse_slash_submit("/feedback"), action(SystemAction::Feedback)) << "only \"1\" disables";
}

TEST(SlashParse, RejectionMessages) {
  struct Row {
    std::string_view text;
    std::optional<std::string> message;
  };
  const std::vector<Row> rows{
      {"/model-option a b c",
       "Invalid /model-option form. Use /model-option status, or /model-option <key> <value|unset>"},
      {"/model-options Bad-Key x",
       "Invalid /model-option form. Use /model-option status, or /model-option <key> <value|unset>"},
      {"/lsp restart", "/lsp accepts no arguments or the `status` subcommand"},
      {"/mcp github start", "Unknown /mcp action: \"start\". Valid actions: enable, disable"},
      {"/mcp github start now", "Unknown /mcp action: \"start now\". Valid actions: enable, disable"},
      {"/model \"gpt 5", "Invalid argument for /model"},
      {"/models \"gpt\" 5", "Invalid argument for /model"},
      {"/todos \"3", "Invalid argument for /todo"},
      {"/goal set", "/goal set requires text: /goal set <description>"},
      {"/goal set   ", "/goal set requires text: /goal set <description>"},
      {"/goal Set x",
       "Unknown /goal subcommand: \"Set\". Valid: set <text>, pause, resume, clear (or no argument for status)."},
      {"/goal status",
       "Unknown /goal subcommand: \"status\". Valid: set <text>, pause, resume, clear (or no argument for status)."},
      {"/fyi show all",
       "Unknown /fyi subcommand: \"show\". Valid: open, close (or no argument to toggle the history)."},
      {"/exit now", "/quit takes no arguments"},
      {"/NEW please", "/clear takes no arguments"},
      {"/help me", "/help takes no arguments"},
      // Parsed lines and lines that are no command have no message.
      {"/model x", std::nullopt},
      {"/mcp github", std::nullopt},
      {"/title anything \"at all", std::nullopt},
      {"/frobnicate now", std::nullopt},
      {"/model \"x\ny", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(slash_command_rejection_message(row.text), row.message) << row.text;
}

TEST(SlashParse, Tokenizers) {
  struct Single {
    std::string_view text;
    std::optional<std::string> value;
  };
  for (const Single& row : std::vector<Single>{{"", std::nullopt},
                                               {"plain words", "plain words"},
                                               {"\"quoted\"", "quoted"},
                                               {"\"quoted\" \t", "quoted"},
                                               {"\"q\" x", std::nullopt},
                                               {"\"open", std::nullopt},
                                               {"\"ends in \\", std::nullopt},
                                               {"\"é\\ü\"", "éü"},
                                               {"a\\b\"c", "a\\b\"c"}}) {
    EXPECT_EQ(parse_single_argument(row.text), row.value) << row.text;
  }
  using Words = std::vector<std::string>;
  struct Split {
    std::string_view text;
    std::optional<Words> words;
  };
  for (const Split& row : std::vector<Split>{{"", Words{}},
                                             {"   ", Words{}},
                                             {" a  b\tc ", Words{"a", "b", "c"}},
                                             {"\"a b\" c", Words{"a b", "c"}},
                                             {"a\"b c\\d", Words{"a\"b", "c\\d"}},
                                             {"\"\" x", Words{"", "x"}},
                                             {"\"a\"b", std::nullopt},
                                             {"\"a", std::nullopt},
                                             {"x\u3000y", Words{"x", "y"}}}) {
    EXPECT_EQ(split_quoted_words(row.text), row.words) << row.text;
  }
  EXPECT_EQ(split_command_head("/model\u00a0x"), (std::pair<std::string_view, std::string_view>{"/model", "\u00a0x"}));
  EXPECT_EQ(split_command_head("/model"), (std::pair<std::string_view, std::string_view>{"/model", ""}));
}

std::optional<TypeaheadQuery> at(std::vector<std::string> lines, std::size_t line, std::size_t column) {
  return parse_active_typeahead(lines, lines.size(), line, column);
}

TEST(Typeahead, Queries) {
  struct Row {
    std::string what;
    std::vector<std::string> lines;
    std::size_t line, column;
    std::optional<TypeaheadQuery> expected;
  };
  const std::vector<Row> rows{
      {"command name", {"/model"}, 0, 6, TypeaheadQuery{"/model", 0, 0, 6, K::SlashCommand, "model"}},
      {"bare slash", {"/"}, 0, 1, TypeaheadQuery{"/", 0, 0, 1, K::SlashCommand, ""}},
      {"cursor inside the name", {"/model gpt"}, 0, 3, TypeaheadQuery{"/mo", 0, 0, 3, K::SlashCommand, "mo"}},
      {"one space opens the argument", {"/model "}, 0, 7, TypeaheadQuery{"", 0, 7, 7, K::Model, ""}},
      {"two spaces then g", {"/model  gpt"}, 0, 9, TypeaheadQuery{"g", 0, 8, 9, K::Model, "g"}},
      {"inside the white space", {"/model  gpt"}, 0, 7, std::nullopt},
      {"a leading quote is dropped", {"/model \"gp"}, 0, 10, TypeaheadQuery{"gp", 0, 8, 10, K::Model, "gp"}},
      {"alias", {"/PERMISSION au"}, 0, 14, TypeaheadQuery{"au", 0, 12, 14, K::Permissions, "au"}},
      {"mcp server", {"/mcp github"}, 0, 11, TypeaheadQuery{"github", 0, 5, 11, K::McpServer, "github"}},
      {"mcp action", {"/mcp github en"}, 0, 14, TypeaheadQuery{"en", 0, 12, 14, K::McpAction, "en"}},
      {"mcp server then a space", {"/mcp github "}, 0, 12, TypeaheadQuery{"", 0, 12, 12, K::McpAction, ""}},
      {"option key", {"/model-option reas"}, 0, 18, TypeaheadQuery{"reas", 0, 14, 18, K::ModelOptionKey, "reas"}},
      {"option value", {"/model-option reasoning hi"}, 0, 26,
       TypeaheadQuery{"hi", 0, 24, 26, K::ModelOptionValue, "hi"}},
      {"lsp", {"/lsp st"}, 0, 7, TypeaheadQuery{"st", 0, 5, 7, K::Lsp, "st"}},
      {"no argument list for goal", {"/goal se"}, 0, 8, std::nullopt},
      {"no argument list for title", {"/title x"}, 0, 8, std::nullopt},
      {"unknown command", {"/frob x"}, 0, 7, std::nullopt},
      {"leading spaces: no slash typeahead", {"  /model"}, 0, 8, std::nullopt},
      {"slash only on line 0", {"x", "/model"}, 1, 6, std::nullopt},
      {"characters, not bytes", {"/model é"}, 0, 8, TypeaheadQuery{"é", 0, 7, 8, K::Model, "é"}},
      {"reference", {"see @src/ma"}, 0, 11, TypeaheadQuery{"@src/ma", 0, 4, 11, K::Reference, "src/ma"}},
      {"subagent", {"@a:rev"}, 0, 6, TypeaheadQuery{"@a:rev", 0, 0, 6, K::Reference, "subagent:rev"}},
      {"skill", {"@s:x"}, 0, 4, TypeaheadQuery{"@s:x", 0, 0, 4, K::Reference, "skill:x"}},
      {"model cut at the paren", {"@m:gpt(high)"}, 0, 12,
       TypeaheadQuery{"@m:gpt(high)", 0, 0, 12, K::Reference, "model:gpt"}},
      {"model: written out", {"@model:o3(x"}, 0, 11, TypeaheadQuery{"@model:o3(x", 0, 0, 11, K::Reference, "model:o3"}},
      {"quoted reference holds a space", {"@\"My Docs/"}, 0, 10,
       TypeaheadQuery{"@\"My Docs/", 0, 0, 10, K::Reference, "My Docs/"}},
      {"closed quoted reference", {"@\"My Docs\" x"}, 0, 12, std::nullopt},
      {"at in the middle of a word", {"mail a@b"}, 0, 8, std::nullopt},
      {"reference on a later line", {"first", "@rea"}, 1, 4, TypeaheadQuery{"@rea", 1, 0, 4, K::Reference, "rea"}},
      {"reference wins over the slash trigger", {"/model @x"}, 0, 9,
       TypeaheadQuery{"@x", 0, 7, 9, K::Reference, "x"}},
      {"cursor line past the count", {"/model"}, 1, 0, std::nullopt},
      {"cursor past the line", {"/model"}, 0, 7, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(at(row.lines, row.line, row.column), row.expected) << row.what;
}

TEST(Typeahead, CountBelowTheLinesLimitsTheCursorLine) {
  const std::vector<std::string> lines{"x", "@a"};
  EXPECT_EQ(parse_active_typeahead(lines, 1, 1, 2), std::nullopt);
}

TEST(Typeahead, EmptyListTexts) {
  EXPECT_EQ(empty_list_text(K::Model), "No models");
  EXPECT_EQ(empty_list_text(K::McpAction), "No MCP actions");
  EXPECT_EQ(empty_list_text(K::Reference), "No files, skills, or subagents");
  EXPECT_EQ(empty_list_text(K::Lsp), "No LSP subcommands");
}

}  // namespace
}  // namespace ow::cli::tui::prompt_typeahead::parse
