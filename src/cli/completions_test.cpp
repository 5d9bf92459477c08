#include "cli/completions.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "cli/command_tree.hpp"

namespace ow::cli::completions {
namespace {

constexpr CompletionShell kShells[] = {CompletionShell::bash, CompletionShell::elvish, CompletionShell::fish,
                                       CompletionShell::powershell, CompletionShell::zsh};

std::string script_for(CompletionShell shell) {
  CommandTree tree;
  auto script = completion_script(shell, generated_script(shell, completion_nodes(tree)));
  EXPECT_TRUE(script) << script.error();
  return script ? *script : std::string();
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Completions, EveryBlockFollowsTheGeneratedPartAfterOneLineFeed) {
  const std::string header = "# --- ostrawind --model completion (appended by ostrawind completions) ---\n"
                             "# Completes --model values from `ostrawind print models` (the effective\n"
                             "# runtime model catalog, including reasoning effort-suffix and thinking-suffix "
                             "references).\n"
                             "# Never offers files: zero candidates on lookup failure is correct.\n";
  for (CompletionShell shell : kShells) {
    const std::string script = script_for(shell);
    EXPECT_EQ(count_of(script, header), 1u) << completion_shell_text(shell);
    EXPECT_NE(script.find("\n\n" + header), std::string::npos) << completion_shell_text(shell);
    EXPECT_NE(script.find("print models"), std::string::npos) << completion_shell_text(shell);
  }
}

TEST(Completions, HiddenCommandsAndOldSpellingsAreNeverOffered) {
  CommandTree tree;
  const auto nodes = completion_nodes(tree);
  for (const CompletionNode& node : nodes) {
    for (const auto& [name, about] : node.subcommands) {
      if (node.path != "ostrawind") break;  // `print openapi` is a command of its own
      EXPECT_NE(name, "openapi") << node.path;
      EXPECT_NE(name, "schemas") << node.path;
      EXPECT_NE(name, "event-schema") << node.path;
      EXPECT_FALSE(name.starts_with("print-")) << node.path << " " << name;
    }
    for (const CompletionOption& o : node.options) {
      EXPECT_NE(o.long_name, "--formats") << node.path;
      if (node.path == "ostrawind daemon") {
        EXPECT_NE(o.long_name, "--model") << "a hidden option";
      }
    }
  }
  // The hidden root spellings have no node either.
  for (CompletionShell shell : kShells) {
    const std::string script = script_for(shell);
    EXPECT_EQ(script.find("print-tools"), std::string::npos) << completion_shell_text(shell);
    EXPECT_EQ(script.find("'ostrawind schemas"), std::string::npos) << completion_shell_text(shell);
    EXPECT_EQ(script.find("'ostrawind openapi"), std::string::npos) << completion_shell_text(shell);
  }
  // The enumerations reach the scripts.
  const std::string bash = script_for(CompletionShell::bash);
  EXPECT_NE(bash.find("'ostrawind completions') _ow_subs='' _ow_flags='-h --help' _ow_opts='' "
                      "_ow_pos='bash elvish fish powershell zsh' ;;"),
            std::string::npos);
  EXPECT_NE(bash.find("'ostrawind models|--format') _ow_vals='human json json-pretty yaml' ;;"), std::string::npos);
}

TEST(Completions, BashRegistersOnlyTheBlocksCompleter) {
  const std::string bash = script_for(CompletionShell::bash);
  EXPECT_TRUE(bash.ends_with("\ncomplete -o nosort -o bashdefault -F _ostrawind_with_models ostrawind\n"));
  EXPECT_EQ(count_of(bash, "\ncomplete "), 1u) << "the generated part registers nothing of its own";
}

TEST(Completions, FishHooksOnlyTheModelRules) {
  const std::string fish = script_for(CompletionShell::fish);
  const std::string hook = " -f -a '(__ostrawind_model_candidates)'";
  std::size_t model_rules = 0, hooked = 0;
  bool saw_help_mentioning_model = false;
  std::istringstream lines(fish);
  for (std::string line; std::getline(lines, line);) {
    const bool rule = std::regex_search(line, std::regex(R"((^|\s)-l model(\s|$))"));
    model_rules += rule;
    hooked += line.ends_with(hook);
    if (rule) {
      EXPECT_TRUE(line.ends_with(hook)) << line;
    }
    // `new --facet`'s help names `--model`: its rule is left as generated.
    if (!rule && line.find("-l facet") != std::string::npos && line.find("model") != std::string::npos) {
      saw_help_mentioning_model = true;
      EXPECT_EQ(line.find("__ostrawind_model_candidates"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(model_rules, 2u) << "exec --model and new --model";
  EXPECT_EQ(hooked, model_rules);
  EXPECT_TRUE(saw_help_mentioning_model);
}

TEST(Completions, PowerShellKeepsTheGeneratedCompleterInAVariable) {
  const std::string ps = script_for(CompletionShell::powershell);
  EXPECT_EQ(count_of(ps, "$__ostrawind_generated_completer = {"), 1u);
  const std::string marker = "Register-ArgumentCompleter -Native -CommandName 'ostrawind' -ScriptBlock {";
  EXPECT_EQ(count_of(ps, marker), 1u);
  EXPECT_GT(ps.find(marker), ps.find("# --- ostrawind --model completion")) << "the only registration is the block's";
  EXPECT_LT(ps.find("$__ostrawind_generated_completer = {"), ps.find("# --- ostrawind --model completion"));
}

TEST(Completions, EditsThatLostTheirFormAreInternalErrors) {
  const struct {
    CompletionShell shell;
    std::string generated;
    std::string error_has;
  } rows[] = {
      {CompletionShell::fish, "complete -c ostrawind -l models -r\ncomplete -c ostrawind -d 'model'\n",
       "generated fish script contained no --model rule to hook"},
      {CompletionShell::powershell, "Register-ArgumentCompleter -CommandName 'ostrawind' {\n",
       "generated PowerShell script lacks the Register-ArgumentCompleter marker"},
      {CompletionShell::bash, std::string("x\xff\n"), "completion script must be UTF-8"},
  };
  for (const auto& row : rows) {
    auto script = completion_script(row.shell, row.generated);
    ASSERT_FALSE(script) << completion_shell_text(row.shell);
    EXPECT_NE(script.error().find(row.error_has), std::string::npos) << script.error();
  }
}

}  // namespace
}  // namespace ow::cli::completions
