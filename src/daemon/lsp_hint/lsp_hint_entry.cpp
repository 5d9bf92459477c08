// The latch and reminder of a decision. Apart from the decisions, so that they build and time
// without the reminder catalogue's module.
#include "core/message/renderings.hpp"
#include "daemon/lsp_hint/lsp_hint.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/events.hpp"

namespace ow::daemon::lsp_hint {

std::optional<DeferredEntry> deferred_entry(const LspHintDecision& decision) {
  const std::string* server = latched_server(decision);
  if (!server) return std::nullopt;
  DeferredEntry entry;
  entry.deltas.push_back(latch_delta(*server));
  const auto* missing = std::get_if<LspHintDecision::Missing>(&decision.v);
  if (missing && !missing->suppressed) {
    entry.reminder =
        build_lsp_server_missing_message(missing->server, missing->command, missing->aliases, missing->file_kind);
    entry.event = system_reminders::message_to_event(*entry.reminder);
  }
  return entry;
}

core::Message build_lsp_server_missing_message(std::string_view server, std::string_view command,
                                               const std::vector<std::string>& aliases, std::string_view file_kind) {
  static const config::SystemReminderDefinition kFallback{"lsp-server-missing", "Language server missing", ""};
  const config::SystemReminderDefinition* definition = config::system_reminder_definition("lsp-server-missing");
  return system_reminders::reminder_from_definition(
      definition ? *definition : kFallback, core::format_lsp_server_missing_message(server, command, aliases, file_kind),
      core::KnownSystemReminderReason::LspServerMissing{std::string(server), std::string(command), aliases,
                                                        std::string(file_kind)});
}

}  // namespace ow::daemon::lsp_hint
