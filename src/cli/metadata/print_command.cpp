#include "cli/metadata/print_command.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/file_ops.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "cli/commands/lsp.hpp"
#include "cli/dispatch.hpp"
#include "cli/metadata/command_doc.hpp"
#include "cli/metadata/slash_command_docs.hpp"
#include "cli/models_report.hpp"
#include "cli/tui/command_help/action_docs.hpp"
#include "config/json_schema.hpp"
#include "config/permissions.hpp"
#include "core/catalog/plugin_event.hpp"
#include "core/event/event_schema.hpp"
#include "core/sync/sync_record.hpp"
#include "core/tool/tool_docs.hpp"
#include "daemon/agents_context/agents_md.hpp"
#include "daemon/facet_registry/frontmatter_schema.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/skill_registry/skill_file.hpp"
#include "daemon/subagent_registry/subagent_file.hpp"
#include "fenrock/api/api_doc.hpp"
#include "fenrock/wire/fleet.hpp"

namespace ow::cli::metadata {
namespace fs = std::filesystem;

namespace {

template <class T>
CommandOutcome print_document(const T& value, CommandDocFormat format) {
  auto text = render_in_format(value, format);
  if (!text) return report("failed to serialize: " + text.error());
  *text += '\n';
  if (!write_all(STDOUT_FILENO, *text)) {
    // SIGPIPE is ignored: a reader that has gone shows here as EPIPE.
    return report("failed to write to standard output: " + base::FileError{"", {}, errno}.os_message());
  }
  return {};
}

boost::json::value authored_schema(SchemaName name) {
  switch (name) {
    case SchemaName::app_config:
      return config::app_config_json_schema();
    case SchemaName::agents_frontmatter:
      return daemon::agents_context::front_matter_json_schema();
    case SchemaName::facet_frontmatter:
      return daemon::facet_registry::front_matter_json_schema();
    case SchemaName::subagent_frontmatter:
      return daemon::subagent_registry::front_matter_json_schema();
    case SchemaName::skill_frontmatter:
      return daemon::skill_registry::front_matter_json_schema();
    case SchemaName::permissions_config:
      return config::permission_file_json_schema();
    case SchemaName::plugin_event:
      return rl::json_schema_document(rl::ops_of<core::PluginEvent>());
  }
  return {};
}

}  // namespace

CommandOutcome run_print_command(const std::optional<fs::path>& config_dir, const PrintCommand& command) {
  if (const auto* schema = std::get_if<PrintSchemaArgs>(&command.args))
    return print_document(authored_schema(schema->schema), schema->format);
  if (const auto* models = std::get_if<PrintModelsArgs>(&command.args))
    return models_report::run_print_models(config_dir, models->format, models_report::Streams::standard());
  const CommandDocFormat format = std::get<PrintCommandsArgs>(command.args).format;
  switch (command.which) {
    case PrintSubcommand::commands:
      return print_document(grammar_command_doc(), format);
    case PrintSubcommand::tools:
      return print_document(core::tool_docs_catalog(), format);
    case PrintSubcommand::lsp_servers:
      return print_document(commands::lsp::lsp_server_docs(), format);
    case PrintSubcommand::slash_commands:
      return print_document(slash_command_docs_catalog(), format);
    case PrintSubcommand::tui_command_actions:
      return print_document(tui::command_help::command_action_docs(), format);
    case PrintSubcommand::openapi:
      return print_document(daemon::routes::full_openapi_spec(), format);
    case PrintSubcommand::event_schema:
      return print_document(core::daemon_event_json_schema(), format);
    case PrintSubcommand::sync_event_schema:
      return print_document(rl::json_schema_document(rl::ops_of<core::SyncRecordV1>()), format);
    case PrintSubcommand::fleet_event_schema:
      return print_document(rl::json_schema_document(rl::ops_of<fenrock::wire::FleetEventV1>()), format);
    case PrintSubcommand::fenrock_openapi:
      return print_document(fenrock::api::FenrockApiDoc::openapi(), format);
    case PrintSubcommand::models:
    case PrintSubcommand::schema:
      break;  // answered above, from their own arguments
  }
  std::unreachable();
}

}  // namespace ow::cli::metadata
