// The parsed command line: the root record `Cli`, one argument record per command and the value
// enumerations of the grammar. Plain records; the grammar (cli/grammar.hpp) fills them and
// dispatch acts on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/exec/exec_args.hpp"
#include "cli/new_command.hpp"
#include "core/ids/session_id.hpp"
#include "daemon/startup/run_options.hpp"
#include "export_session/args.hpp"

namespace ow::cli {

enum class OutputFormat : std::uint8_t { human, json, json_pretty, yaml };
enum class CommandDocFormat : std::uint8_t { json, json_pretty, yaml };
enum class SchemaName : std::uint8_t {
  app_config, agents_frontmatter, facet_frontmatter, subagent_frontmatter, skill_frontmatter, permissions_config,
  plugin_event
};

// The command-line texts ("json-pretty", "app-config").
std::string_view output_format_text(OutputFormat format);
std::string_view command_doc_format_text(CommandDocFormat format);
std::string_view schema_name_text(SchemaName name);

struct PrintCommandsArgs {
  CommandDocFormat format = CommandDocFormat::json_pretty;
  friend bool operator==(const PrintCommandsArgs&, const PrintCommandsArgs&) = default;
};
struct PrintModelsArgs {
  OutputFormat format = OutputFormat::human;
  friend bool operator==(const PrintModelsArgs&, const PrintModelsArgs&) = default;
};
struct PrintSchemaArgs {
  SchemaName schema = SchemaName::app_config;
  CommandDocFormat format = CommandDocFormat::json_pretty;
  friend bool operator==(const PrintSchemaArgs&, const PrintSchemaArgs&) = default;
};

enum class PrintSubcommand : std::uint8_t {
  commands, tools, lsp_servers, slash_commands, tui_command_actions, openapi, event_schema, sync_event_schema,
  fleet_event_schema, fenrock_openapi, models, schema
};
std::string_view print_subcommand_name(PrintSubcommand which);  // "lsp-servers"

// The first ten subcommands carry PrintCommandsArgs, `models` PrintModelsArgs, `schema`
// PrintSchemaArgs.
struct PrintCommand {
  PrintSubcommand which = PrintSubcommand::commands;
  std::variant<PrintCommandsArgs, PrintModelsArgs, PrintSchemaArgs> args;
  friend bool operator==(const PrintCommand&, const PrintCommand&) = default;
};
struct PrintArgs {
  PrintCommand command;
  friend bool operator==(const PrintArgs&, const PrintArgs&) = default;
};

// `openapi` and `event-schema`.
struct SpecFormatArgs {
  CommandDocFormat format = CommandDocFormat::json_pretty;
  friend bool operator==(const SpecFormatArgs&, const SpecFormatArgs&) = default;
};
struct SchemasArgs {
  SchemaName schema = SchemaName::app_config;
  CommandDocFormat output = CommandDocFormat::json_pretty;
  friend bool operator==(const SchemasArgs&, const SchemasArgs&) = default;
};

struct ModelsArgs {
  OutputFormat format = OutputFormat::human;
  friend bool operator==(const ModelsArgs&, const ModelsArgs&) = default;
};
struct DoctorArgs {
  OutputFormat format = OutputFormat::human;
  friend bool operator==(const DoctorArgs&, const DoctorArgs&) = default;
};

struct AttachArgs {
  std::optional<core::SessionId> session_id;
  std::optional<std::filesystem::path> sessions_dir;
  friend bool operator==(const AttachArgs&, const AttachArgs&) = default;
};

struct ContinueArgs {
  std::optional<core::SessionId> session_id;
  bool no_attach = false;
  std::optional<std::filesystem::path> sessions_dir;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> global_config;
  friend bool operator==(const ContinueArgs&, const ContinueArgs&) = default;
};

struct SessionsRepair {
  core::SessionId session_id;
  friend bool operator==(const SessionsRepair&, const SessionsRepair&) = default;
};
struct SessionsArgs {
  std::optional<std::filesystem::path> sessions_dir;  // also taken after `repair`
  bool all = false;
  bool unattached = false;
  OutputFormat format = OutputFormat::human;
  std::optional<SessionsRepair> command;
  friend bool operator==(const SessionsArgs&, const SessionsArgs&) = default;
};

// The commands whose handlers are not in this build keep every word after their name here, so
// that any spelling reaches dispatch (and its not-available answer) instead of failing to parse.
struct ForwardedWords {
  std::vector<std::string> words;
  friend bool operator==(const ForwardedWords&, const ForwardedWords&) = default;
};

enum class ConfigSubcommand : std::uint8_t { ui, edit, validate };
// The format of a configuration file `config edit` creates; its extension is its name.
enum class ConfigFormat : std::uint8_t { yaml, toml, json5 };
struct ConfigArgs {
  std::optional<std::filesystem::path> global_config;  // the hidden `--global-config-dir`
  ConfigSubcommand command = ConfigSubcommand::ui;      // one is required
  bool user = false;                                    // edit, validate
  bool project = false;                                 // validate
  ConfigFormat format = ConfigFormat::yaml;             // edit
  friend bool operator==(const ConfigArgs&, const ConfigArgs&) = default;
};
struct PluginListArgs {
  std::optional<std::filesystem::path> project;   // absent: the current directory
  friend bool operator==(const PluginListArgs&, const PluginListArgs&) = default;
};
struct PluginStatusArgs {
  std::optional<core::SessionId> session_id;   // absent: the newest resumable session
  friend bool operator==(const PluginStatusArgs&, const PluginStatusArgs&) = default;
};
using PluginCommand = std::variant<PluginListArgs, PluginStatusArgs>;
struct PluginArgs {
  PluginCommand command;
  friend bool operator==(const PluginArgs&, const PluginArgs&) = default;
};
// `ostrawind auth`: the `mcp` and `provider` groups with their records.
namespace auth {
struct McpLoginArgs {
  std::string server;
  bool force = false;
  bool no_open = false;
  friend bool operator==(const McpLoginArgs&, const McpLoginArgs&) = default;
};
struct McpStatusArgs {
  std::string server;
  friend bool operator==(const McpStatusArgs&, const McpStatusArgs&) = default;
};
struct McpLogoutArgs {
  std::string server;
  bool yes = false;
  friend bool operator==(const McpLogoutArgs&, const McpLogoutArgs&) = default;
};
using McpAuthCommand = std::variant<McpLoginArgs, McpStatusArgs, McpLogoutArgs>;
struct McpAuthArgs {
  McpAuthCommand command;
  friend bool operator==(const McpAuthArgs&, const McpAuthArgs&) = default;
};
struct ProviderLoginArgs {
  std::string provider;
  bool force = false;
  bool authorization_code = false;
  friend bool operator==(const ProviderLoginArgs&, const ProviderLoginArgs&) = default;
};
struct ProviderStatusArgs {
  std::optional<std::string> provider;   // absent: every provider with managed auth
  friend bool operator==(const ProviderStatusArgs&, const ProviderStatusArgs&) = default;
};
struct ProviderRefreshArgs {
  std::string provider;
  friend bool operator==(const ProviderRefreshArgs&, const ProviderRefreshArgs&) = default;
};
struct ProviderLogoutArgs {
  std::string provider;
  bool yes = false;
  friend bool operator==(const ProviderLogoutArgs&, const ProviderLogoutArgs&) = default;
};
using ProviderAuthCommand = std::variant<ProviderLoginArgs, ProviderStatusArgs, ProviderRefreshArgs, ProviderLogoutArgs>;
struct ProviderAuthArgs {
  ProviderAuthCommand command;
  friend bool operator==(const ProviderAuthArgs&, const ProviderAuthArgs&) = default;
};
using AuthCommand = std::variant<McpAuthArgs, ProviderAuthArgs>;
}  // namespace auth
struct AuthArgs {
  auth::AuthCommand command;
  friend bool operator==(const AuthArgs&, const AuthArgs&) = default;
};
struct CleanupSessionsArgs {
  std::chrono::nanoseconds older_than{};
  bool dry_run = false;
  bool yes = false;
  bool delete_starred = false;
  std::optional<std::filesystem::path> sessions_dir;
  friend bool operator==(const CleanupSessionsArgs&, const CleanupSessionsArgs&) = default;
};
struct CleanupLogsArgs {
  std::chrono::nanoseconds older_than{};
  bool dry_run = false;
  bool yes = false;
  std::optional<std::filesystem::path> logs_dir;
  friend bool operator==(const CleanupLogsArgs&, const CleanupLogsArgs&) = default;
};
struct CleanupArgs {
  std::variant<CleanupSessionsArgs, CleanupLogsArgs> command;
  friend bool operator==(const CleanupArgs&, const CleanupArgs&) = default;
};
struct ReapArgs {
  std::optional<core::SessionId> session_id;   // absent: sweep every unattached daemon
  bool force = false;
  std::optional<std::filesystem::path> sessions_dir;
  friend bool operator==(const ReapArgs&, const ReapArgs&) = default;
};
using ExportSessionArgs = export_session::ExportSessionArgs;
// `ostrawind vfs ls [URI]` and `ostrawind vfs cat URI`.
struct VfsLsArgs {
  std::optional<std::string> uri;   // absent: list the schemes
  friend bool operator==(const VfsLsArgs&, const VfsLsArgs&) = default;
};
struct VfsCatArgs {
  std::string uri;
  friend bool operator==(const VfsCatArgs&, const VfsCatArgs&) = default;
};
using VfsCommand = std::variant<VfsLsArgs, VfsCatArgs>;
struct VfsArgs {
  VfsCommand command;
  friend bool operator==(const VfsArgs&, const VfsArgs&) = default;
};
// `ostrawind plugin-dev` and its subcommands, in the order of the command line.
namespace plugin_dev {
struct DoctorArgs {
  friend bool operator==(const DoctorArgs&, const DoctorArgs&) = default;
};
struct SignArgs {
  std::filesystem::path file;
  std::optional<std::filesystem::path> out;
  bool force = false;
  friend bool operator==(const SignArgs&, const SignArgs&) = default;
};
struct VerifyArgs {
  std::filesystem::path file;
  bool require_signature = false;
  friend bool operator==(const VerifyArgs&, const VerifyArgs&) = default;
};
struct BuildArgs {
  std::optional<std::filesystem::path> project;
  friend bool operator==(const BuildArgs&, const BuildArgs&) = default;
};
struct PackArgs {
  std::optional<std::filesystem::path> project;
  std::filesystem::path out;
  friend bool operator==(const PackArgs&, const PackArgs&) = default;
};
struct InstallArgs {
  std::filesystem::path file;
  std::optional<std::filesystem::path> project;
  bool force = false;
  friend bool operator==(const InstallArgs&, const InstallArgs&) = default;
};
enum class AddKind : std::uint8_t { skill, subagent, facet, template_ };
struct AddResourceArgs {
  std::string name;
  std::optional<std::filesystem::path> project;
  friend bool operator==(const AddResourceArgs&, const AddResourceArgs&) = default;
};
struct AddArgs {
  AddKind kind = AddKind::skill;
  AddResourceArgs resource;
  friend bool operator==(const AddArgs&, const AddArgs&) = default;
};
using PluginDevCommand = std::variant<DoctorArgs, SignArgs, VerifyArgs, BuildArgs, PackArgs, InstallArgs, AddArgs>;
}  // namespace plugin_dev
struct PluginDevArgs {
  plugin_dev::PluginDevCommand command;
  friend bool operator==(const PluginDevArgs&, const PluginDevArgs&) = default;
};
// `ostrawind validate`: one definition by name or path, or every instruction file under a root.
enum class ValidateSubcommand : std::uint8_t { skill, subagent, facet, instruction_files };
struct ValidateArgs {
  ValidateSubcommand command = ValidateSubcommand::skill;  // one is required
  std::string target;                                      // skill, subagent, facet
  std::optional<std::filesystem::path> root_dir;           // instruction-files
  friend bool operator==(const ValidateArgs&, const ValidateArgs&) = default;
};
enum class ThemeOutputFormat : std::uint8_t { human, json };
struct ThemeListArgs {
  ThemeOutputFormat format = ThemeOutputFormat::human;
  friend bool operator==(const ThemeListArgs&, const ThemeListArgs&) = default;
};
struct ThemeTokensArgs {
  ThemeOutputFormat format = ThemeOutputFormat::human;
  friend bool operator==(const ThemeTokensArgs&, const ThemeTokensArgs&) = default;
};
struct ThemeValidateArgs {
  bool all = false;
  std::optional<std::string> path;   // ignored with `all`
  friend bool operator==(const ThemeValidateArgs&, const ThemeValidateArgs&) = default;
};
using ThemeCommand = std::variant<ThemeListArgs, ThemeTokensArgs, ThemeValidateArgs>;
struct ThemeArgs {
  ThemeCommand command;
  friend bool operator==(const ThemeArgs&, const ThemeArgs&) = default;
};
enum class LspOutputFormat : std::uint8_t { human, json, json_pretty };
struct LspCheckArgs {
  std::optional<std::string> name;   // one server; absent lists every server
  LspOutputFormat format = LspOutputFormat::human;
  friend bool operator==(const LspCheckArgs&, const LspCheckArgs&) = default;
};
using LspCommand = std::variant<LspCheckArgs>;
struct LspArgs {
  LspCommand command;
  friend bool operator==(const LspArgs&, const LspArgs&) = default;
};
enum class CompletionShell : std::uint8_t { bash, elvish, fish, powershell, zsh };
std::string_view completion_shell_text(CompletionShell shell);  // "bash", "powershell"
struct CompletionsArgs {
  CompletionShell shell = CompletionShell::bash;
  friend bool operator==(const CompletionsArgs&, const CompletionsArgs&) = default;
};
enum class UpdateChannelArg : std::uint8_t { latest, stable };
enum class UpdateFormatArg : std::uint8_t { human, json };
struct UpdateArgs {
  std::optional<UpdateChannelArg> channel;   // absent: the configured channel
  std::optional<std::string> target_version;
  bool check = false;
  UpdateFormatArg format = UpdateFormatArg::human;
  friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};

// The thirty commands, in the order of the command tree.
enum class CommandName : std::uint8_t {
  config, auth, print, openapi, event_schema, print_commands, print_tools, print_lsp_servers, print_slash_commands,
  print_tui_command_actions, schemas, daemon, exec, models, new_session, attach, sessions, cleanup, reap,
  continue_session, export_session, doctor, vfs, plugin, plugin_dev, validate, theme, lsp, completions, update
};
inline constexpr std::size_t kCommandCount = 30;
std::string_view command_name_text(CommandName name);  // "print-lsp-servers", "new", "continue"

using CommandArgs =
    std::variant<ConfigArgs, AuthArgs, PrintArgs, SpecFormatArgs, PrintCommandsArgs, SchemasArgs, daemon::DaemonArgs,
                 exec::ExecArgs, ModelsArgs, NewArgs, AttachArgs, SessionsArgs, CleanupArgs, ReapArgs, ContinueArgs,
                 ExportSessionArgs, DoctorArgs, VfsArgs, PluginArgs, PluginDevArgs, ValidateArgs, ThemeArgs, LspArgs,
                 CompletionsArgs, UpdateArgs>;

// One subcommand with its argument record; `args` holds the record that `name` takes.
struct Command {
  CommandName name = CommandName::config;
  CommandArgs args;
};

struct Cli {
  std::optional<std::filesystem::path> config;       // --config-dir
  std::optional<std::filesystem::path> working_dir;  // --working-dir
  std::optional<Command> command;                    // absent: no subcommand was named
};

// The eight legacy metadata commands become `print` with the same format; every other command
// comes back unchanged.
Command normalize_legacy(Command command);
bool is_legacy_command(CommandName name);

}  // namespace ow::cli
