#include "cli/cli_types.hpp"

#include <array>

namespace ow::cli {

std::string_view output_format_text(OutputFormat format) {
  static constexpr std::array<std::string_view, 4> texts = {"human", "json", "json-pretty", "yaml"};
  return texts[static_cast<std::size_t>(format)];
}

std::string_view command_doc_format_text(CommandDocFormat format) {
  static constexpr std::array<std::string_view, 3> texts = {"json", "json-pretty", "yaml"};
  return texts[static_cast<std::size_t>(format)];
}

std::string_view schema_name_text(SchemaName name) {
  static constexpr std::array<std::string_view, 7> texts = {
      "app-config",        "agents-frontmatter", "facet-frontmatter", "subagent-frontmatter",
      "skill-frontmatter", "permissions-config", "plugin-event"};
  return texts[static_cast<std::size_t>(name)];
}

std::string_view completion_shell_text(CompletionShell shell) {
  static constexpr std::array<std::string_view, 5> texts = {"bash", "elvish", "fish", "powershell", "zsh"};
  return texts[static_cast<std::size_t>(shell)];
}

std::string_view print_subcommand_name(PrintSubcommand which) {
  static constexpr std::array<std::string_view, 12> names = {
      "commands",          "tools",           "lsp-servers",        "slash-commands",
      "tui-command-actions", "openapi",       "event-schema",       "sync-event-schema",
      "fleet-event-schema", "fenrock-openapi", "models",            "schema"};
  return names[static_cast<std::size_t>(which)];
}

std::string_view command_name_text(CommandName name) {
  static constexpr std::array<std::string_view, kCommandCount> names = {
      "config",         "auth",         "print",       "openapi",      "event-schema",
      "print-commands", "print-tools",  "print-lsp-servers", "print-slash-commands",
      "print-tui-command-actions", "schemas", "daemon", "exec",        "models",
      "new",            "attach",       "sessions",    "cleanup",      "reap",
      "continue",       "export-session", "doctor",    "vfs",          "plugin",
      "plugin-dev",     "validate",     "theme",       "lsp",          "completions",
      "update"};
  return names[static_cast<std::size_t>(name)];
}

bool is_legacy_command(CommandName name) {
  switch (name) {
    case CommandName::openapi:
    case CommandName::event_schema:
    case CommandName::print_commands:
    case CommandName::print_tools:
    case CommandName::print_lsp_servers:
    case CommandName::print_slash_commands:
    case CommandName::print_tui_command_actions:
    case CommandName::schemas:
      return true;
    default:
      return false;
  }
}

Command normalize_legacy(Command command) {
  const auto as_print = [](PrintSubcommand which, auto args) {
    return Command{CommandName::print, PrintArgs{PrintCommand{which, std::move(args)}}};
  };
  switch (command.name) {
    case CommandName::openapi:
      return as_print(PrintSubcommand::openapi, PrintCommandsArgs{std::get<SpecFormatArgs>(command.args).format});
    case CommandName::event_schema:
      return as_print(PrintSubcommand::event_schema,
                      PrintCommandsArgs{std::get<SpecFormatArgs>(command.args).format});
    case CommandName::print_commands:
      return as_print(PrintSubcommand::commands, std::get<PrintCommandsArgs>(command.args));
    case CommandName::print_tools:
      return as_print(PrintSubcommand::tools, std::get<PrintCommandsArgs>(command.args));
    case CommandName::print_lsp_servers:
      return as_print(PrintSubcommand::lsp_servers, std::get<PrintCommandsArgs>(command.args));
    case CommandName::print_slash_commands:
      return as_print(PrintSubcommand::slash_commands, std::get<PrintCommandsArgs>(command.args));
    case CommandName::print_tui_command_actions:
      return as_print(PrintSubcommand::tui_command_actions, std::get<PrintCommandsArgs>(command.args));
    case CommandName::schemas: {
      const auto& legacy = std::get<SchemasArgs>(command.args);
      return as_print(PrintSubcommand::schema, PrintSchemaArgs{legacy.schema, legacy.output});
    }
    default:
      return command;
  }
}

}  // namespace ow::cli
