// What the parse puts into the records. The texts a person sees (help, diagnostics, statuses)
// are checked on the real binary in tests/e2e/cli_test.cpp.
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ow::cli::grammar_test {
namespace {

namespace fs = std::filesystem;

Cli parsed(std::vector<std::string> args) {
  auto cli = parse_command_line(args);
  EXPECT_TRUE(cli) << cli.error().render(false);
  return cli ? std::move(*cli) : Cli{};
}

// A copy of the command's record.
template <class Args>
Args args_of(const Cli& cli, CommandName name) {
  EXPECT_TRUE(cli.command && cli.command->name == name);
  if (!cli.command || !std::holds_alternative<Args>(cli.command->args)) return Args{};
  return std::get<Args>(cli.command->args);
}

PrintCommand printed(std::vector<std::string> args) {
  Cli cli = parsed(std::move(args));
  if (!cli.command) return {};
  const Command normal = normalize_legacy(*cli.command);
  EXPECT_EQ(normal.name, CommandName::print);
  return std::get<PrintArgs>(normal.args).command;
}

TEST(Grammar, RootOptionsAndNoCommand) {
  const Cli none = parsed({});
  EXPECT_FALSE(none.command);
  const Cli rooted = parsed({"--config-dir", "d", "--working-dir=w", "print", "commands"});
  EXPECT_EQ(rooted.config, fs::path("d"));
  EXPECT_EQ(rooted.working_dir, fs::path("w"));
  EXPECT_EQ(rooted.command->name, CommandName::print);
}

TEST(Grammar, LegacyCommandsBecomePrintWithTheirFormat) {
  const struct {
    std::vector<std::string> args;
    PrintCommand expected;
  } rows[] = {
      {{"print-commands", "--formats", "yaml"}, {PrintSubcommand::commands, PrintCommandsArgs{CommandDocFormat::yaml}}},
      {{"print", "commands", "--format", "yaml"}, {PrintSubcommand::commands, PrintCommandsArgs{CommandDocFormat::yaml}}},
      {{"openapi"}, {PrintSubcommand::openapi, PrintCommandsArgs{CommandDocFormat::json_pretty}}},
      {{"event-schema", "--format", "json"}, {PrintSubcommand::event_schema, PrintCommandsArgs{CommandDocFormat::json}}},
      {{"print-tui-command-actions"}, {PrintSubcommand::tui_command_actions, PrintCommandsArgs{}}},
      {{"schemas", "app-config"},
       {PrintSubcommand::schema, PrintSchemaArgs{SchemaName::app_config, CommandDocFormat::json_pretty}}},
      {{"schemas", "plugin-event", "--output", "yaml"},
       {PrintSubcommand::schema, PrintSchemaArgs{SchemaName::plugin_event, CommandDocFormat::yaml}}},
      {{"print", "schema", "skill-frontmatter", "--formats", "json"},
       {PrintSubcommand::schema, PrintSchemaArgs{SchemaName::skill_frontmatter, CommandDocFormat::json}}},
      {{"print", "models"}, {PrintSubcommand::models, PrintModelsArgs{OutputFormat::human}}},
      {{"print", "models", "--format", "json-pretty"},
       {PrintSubcommand::models, PrintModelsArgs{OutputFormat::json_pretty}}},
      {{"print", "fenrock-openapi"}, {PrintSubcommand::fenrock_openapi, PrintCommandsArgs{}}},
  };
  for (const auto& row : rows) EXPECT_EQ(printed(row.args), row.expected) << row.args.front();
  const Cli other = parsed({"models"});
  EXPECT_EQ(normalize_legacy(*other.command).name, CommandName::models);
}

TEST(Grammar, SessionCommandsAndTheirIdentifiers) {
  const auto resumed = args_of<ContinueArgs>(parsed({"resume", "0k3a9z-amber", "--no-attach", "--log-dir", "l"}),
                                              CommandName::continue_session);
  EXPECT_EQ(resumed.session_id->as_str(), "0k3a9z-amber");
  EXPECT_TRUE(resumed.no_attach);
  EXPECT_EQ(resumed.log_dir, fs::path("l"));

  const auto repair = args_of<SessionsArgs>(parsed({"sessions", "repair", "0k3a9z-amber", "--sessions-dir", "d"}),
                                             CommandName::sessions);
  EXPECT_EQ(repair.sessions_dir, fs::path("d")) << "taken after `repair` too";
  EXPECT_EQ(repair.command->session_id.as_str(), "0k3a9z-amber");
  const auto listing =
      args_of<SessionsArgs>(parsed({"sessions", "--unattached", "--format", "yaml"}), CommandName::sessions);
  EXPECT_TRUE(listing.unattached);
  EXPECT_EQ(listing.format, OutputFormat::yaml);
  EXPECT_FALSE(listing.command);

  const auto attach = args_of<AttachArgs>(parsed({"attach"}), CommandName::attach);
  EXPECT_FALSE(attach.session_id);
}

TEST(Grammar, ExecKeepsItsRecord) {
  const auto bare = args_of<exec::ExecArgs>(parsed({"exec"}), CommandName::exec);
  EXPECT_FALSE(bare.prompt) << "the prompt may come from standard input";
  const auto full = args_of<exec::ExecArgs>(
      parsed({"exec", "--max-tool-turns", "4294967295", "--skills-dir", "a", "--skills-dir", "b", "--output-schema",
              "s.json", "--print-session-logs", "--", "-literal prompt"}),
      CommandName::exec);
  EXPECT_EQ(full.max_tool_turns, 4294967295u);
  EXPECT_EQ(full.skills_dirs, (std::vector<fs::path>{"a", "b"})) << "in command-line order";
  EXPECT_EQ(full.output_schema, fs::path("s.json"));
  EXPECT_TRUE(full.print_session_logs);
  EXPECT_EQ(full.prompt, "-literal prompt");
}

TEST(Grammar, Plugin) {
  EXPECT_EQ(args_of<PluginArgs>(parsed({"plugin", "list"}), CommandName::plugin), PluginArgs{PluginListArgs{}});
  EXPECT_EQ(args_of<PluginArgs>(parsed({"plugin", "list", "--project", "p"}), CommandName::plugin),
            PluginArgs{PluginListArgs{fs::path("p")}});
  EXPECT_EQ(args_of<PluginArgs>(parsed({"plugin", "status"}), CommandName::plugin), PluginArgs{PluginStatusArgs{}});
  const auto status = args_of<PluginArgs>(parsed({"plugin", "status", "0kysb2-large"}), CommandName::plugin);
  EXPECT_EQ(std::get<PluginStatusArgs>(status.command).session_id->as_str(), "0kysb2-large");
  const struct {
    std::vector<std::string> args;
    std::string diagnostic;
  } bad[] = {
      {{"plugin"}, "a subcommand is required but one was not provided"},
      {{"plugin", "list", "--json"}, "unexpected argument '--json'"},
      // A session id becomes a directory name: one that could leave the sessions directory is refused.
      {{"plugin", "status", "../x"},
       "session_id: session id is missing the timestamp/word separator '-' (got '../x')"},
  };
  for (const auto& row : bad) {
    const auto stop = parse_command_line(row.args);
    ASSERT_FALSE(stop) << row.args.back();
    EXPECT_EQ(stop.error().status, 2) << row.args.back();
    EXPECT_NE(stop.error().diagnostic.find(row.diagnostic), std::string::npos) << stop.error().diagnostic;
  }
}

TEST(Grammar, Cleanup) {
  using namespace std::chrono_literals;
  const struct {
    std::vector<std::string> args;
    CleanupArgs want;
  } rows[] = {
      {{"cleanup", "sessions"}, {CleanupSessionsArgs{14 * 24h, false, false, false, std::nullopt}}},
      {{"cleanup", "sessions", "--older-than", "3d", "--delete-starred", "--dry-run", "--yes", "--sessions-dir", "/s"},
       {CleanupSessionsArgs{72h, true, true, true, "/s"}}},
      {{"cleanup", "logs", "--older-than", "1 w", "--logs-dir", "/l"}, {CleanupLogsArgs{168h, false, false, "/l"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(args_of<CleanupArgs>(parsed(row.args), CommandName::cleanup), row.want);
}

TEST(Grammar, ConfigSubcommands) {
  struct Row {
    std::vector<std::string> args;
    ConfigArgs expected;
  };
  const Row rows[] = {
      {{"config", "ui"}, {}},
      {{"config", "configure"}, {}},
      {{"config", "--global-config-dir", "g", "edit", "--user", "--format", "json5"},
       {fs::path("g"), ConfigSubcommand::edit, true, false, ConfigFormat::json5}},
      {{"config", "edit"}, {std::nullopt, ConfigSubcommand::edit, false, false, ConfigFormat::yaml}},
      {{"config", "validate", "--project"}, {std::nullopt, ConfigSubcommand::validate, false, true}},
      {{"config", "validate", "--user"}, {std::nullopt, ConfigSubcommand::validate, true, false}},
  };
  for (const Row& row : rows) EXPECT_EQ(args_of<ConfigArgs>(parsed(row.args), CommandName::config), row.expected);
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"config", "validate", "--user", "--project"},
        std::vector<std::string>{"config", "edit", "--format", "ini"}}) {
    auto cli = parse_command_line(refused);
    ASSERT_FALSE(cli) << refused.back();
    EXPECT_EQ(cli.error().status, 2) << refused.back();
  }
}

TEST(Grammar, LspCheck) {
  struct Row {
    std::vector<std::string> args;
    LspCheckArgs want;
  };
  const Row rows[] = {
      {{"lsp", "check"}, {std::nullopt, LspOutputFormat::human}},
      {{"lsp", "check", "gopls"}, {"gopls", LspOutputFormat::human}},
      {{"lsp", "check", "--format", "json"}, {std::nullopt, LspOutputFormat::json}},
      {{"lsp", "check", "--format=json-pretty", "clangd"}, {"clangd", LspOutputFormat::json_pretty}},
  };
  for (const Row& r : rows) {
    const auto lsp = args_of<LspArgs>(parsed(r.args), CommandName::lsp);
    EXPECT_EQ(std::get<LspCheckArgs>(lsp.command), r.want) << r.args.size();
  }
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"lsp", "check", "--format", "yaml"},
                                              std::vector<std::string>{"lsp", "check", "a", "b"}})
    EXPECT_FALSE(parse_command_line(bad)) << bad.back();
}

TEST(Grammar, VfsAndCompletions) {
  EXPECT_EQ(args_of<VfsArgs>(parsed({"vfs", "ls"}), CommandName::vfs), VfsArgs{VfsLsArgs{std::nullopt}});
  EXPECT_EQ(args_of<VfsArgs>(parsed({"vfs", "ls", "ostrawind://themes"}), CommandName::vfs),
            VfsArgs{VfsLsArgs{"ostrawind://themes"}});
  EXPECT_EQ(args_of<VfsArgs>(parsed({"vfs", "cat", "ostrawind://a"}), CommandName::vfs), VfsArgs{VfsCatArgs{"ostrawind://a"}});
  for (const std::string_view shell : {"bash", "elvish", "fish", "powershell", "zsh"}) {
    const auto args = args_of<CompletionsArgs>(parsed({"completions", std::string(shell)}), CommandName::completions);
    EXPECT_EQ(completion_shell_text(args.shell), shell);
  }
  const struct {
    std::vector<std::string> args;
    std::string diagnostic;
  } bad[] = {
      {{"vfs"}, "a subcommand is required but one was not provided"},
      {{"vfs", "cat"}, "the following required argument was not provided: uri"},
      {{"vfs", "ls", "a", "b"}, "unexpected argument 'b'"},
      {{"completions"}, "the following required argument was not provided: shell"},
      {{"completions", "tcsh"}, "invalid value 'tcsh' [possible values: bash, elvish, fish, powershell, zsh]"},
  };
  for (const auto& row : bad) {
    const auto stop = parse_command_line(row.args);
    ASSERT_FALSE(stop) << row.args.back();
    EXPECT_EQ(stop.error().status, 2) << row.args.back();
    EXPECT_NE(stop.error().diagnostic.find(row.diagnostic), std::string::npos) << stop.error().diagnostic;
  }
}

TEST(Grammar, ExportSession) {
  const auto full = args_of<ExportSessionArgs>(
      parsed({"export-session", "0kysb2-large", "--output-file", "out.html", "--sessions-dir", "s", "--force"}),
      CommandName::export_session);
  EXPECT_EQ(full.session_id.as_str(), "0kysb2-large");
  EXPECT_EQ(full.output_file, fs::path("out.html"));
  EXPECT_EQ(full.sessions_dir, fs::path("s"));
  EXPECT_TRUE(full.force);
  const auto plain =
      args_of<ExportSessionArgs>(parsed({"export-session", "--output-file=o", "0kysb2-large"}), CommandName::export_session);
  EXPECT_FALSE(plain.sessions_dir);
  EXPECT_FALSE(plain.force);

  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const Row rows[] = {
      {{"export-session", "0kysb2-large"}, "--output-file"},
      {{"export-session", "--output-file", "o"}, "SESSION_ID"},
      {{"export-session", "not an id", "--output-file", "o"}, "session_id"},
      {{"export-session", "0kysb2-large", "--output-file", "o", "--force", "--force"}, "cannot be used multiple times"},
  };
  for (const Row& r : rows) {
    auto cli = parse_command_line(r.args);
    ASSERT_FALSE(cli) << r.error;
    EXPECT_NE(cli.error().render(false).find(r.error), std::string::npos) << cli.error().render(false);
  }
}

TEST(Grammar, StopsThatAreNotFailures) {
  const struct {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string starts_with;
  } rows[] = {
      {{"--version"}, 0, false, "ostrawind 0.10.2\n"},
      {{"-V"}, 0, false, "ostrawind 0.10.2\n"},
      {{"daemon", "--help"}, 0, false, "Run the daemon in the foreground (not forked)\n"},
      {{"help", "resume"}, 0, false, "Resume a previous session from history\n"},
      {{"print"}, 2, true, "Print machine-readable Ostrawind metadata\n"},
  };
  for (const auto& row : rows) {
    auto stop = parse_command_line(row.args);
    ASSERT_FALSE(stop) << row.args.front();
    EXPECT_EQ(stop.error().status, row.status) << row.args.front();
    EXPECT_EQ(stop.error().to_stderr, row.to_stderr) << row.args.front();
    EXPECT_TRUE(stop.error().diagnostic.empty());
    EXPECT_TRUE(stop.error().text.starts_with(row.starts_with)) << stop.error().text;
  }
}

// The hidden --permission-mode of `daemon` through the whole parse: the exact names only, and a
// value that is not UTF-8 refused before any comparison, with the usage after it.
TEST(Grammar, PermissionModeValues) {
  const std::vector<std::string> required = {"daemon", "--harness-type", "t", "--project-dir", "p", "--credential-file", "c"};
  const std::string expected = "; expected standard, bypass, bypass_plus, or autonomous";
  const struct {
    std::string value;
    std::optional<core::PermissionMonitorMode> mode;
    std::string diagnostic;  // exact
  } rows[] = {
      {"standard", core::PermissionMonitorMode::standard, ""},
      {"bypass_plus", core::PermissionMonitorMode::bypass_plus, ""},
      {"autonomous", core::PermissionMonitorMode::autonomous, ""},
      {"Standard", std::nullopt, "--permission-mode: invalid permission mode \"Standard\"" + expected},
      {" standard", std::nullopt, "--permission-mode: invalid permission mode \" standard\"" + expected},
      {"", std::nullopt, "--permission-mode: invalid permission mode \"\"" + expected},
      {"\xff\xfe", std::nullopt, "invalid UTF-8 was detected in one or more arguments"},
      {"stand\xff" "ard", std::nullopt, "invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = required;
    args.insert(args.end(), {"--permission-mode", row.value});
    auto cli = parse_command_line(args);
    if (row.mode) {
      ASSERT_TRUE(cli) << cli.error().render(false);
      EXPECT_EQ(args_of<daemon::DaemonArgs>(*cli, CommandName::daemon).startup_permission_mode, row.mode);
      continue;
    }
    ASSERT_FALSE(cli) << row.value;
    EXPECT_EQ(cli.error().status, 2) << row.value;
    EXPECT_EQ(cli.error().diagnostic, row.diagnostic);
    EXPECT_TRUE(cli.error().text.starts_with("Usage: ostrawind daemon [OPTIONS] --harness-type <HARNESS_TYPE>"))
        << cli.error().text;
  }
}

}  // namespace
}  // namespace ow::cli::grammar_test
