// Field tables of the live sessions listing.
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/yaml_writer.hpp"
#include "cli/sessions_table.hpp"

namespace ow::cli {

OW_RL_DEFINE(AttachmentState,
  string_enum<AttachmentState>("AttachmentState",
    value(AttachmentState::attached, "attached"),
    value(AttachmentState::unattached, "unattached"),
    value(AttachmentState::unknown, "unknown")))

OW_RL_DEFINE(SessionListEntry,
  record<SessionListEntry>("SessionListEntry",
    field<&SessionListEntry::record>("record", flatten),
    field<&SessionListEntry::attachment_state>("attachment_state")))

namespace {

template <class T>
std::expected<std::string, std::string> document(const std::vector<T>& list, OutputFormat format) {
  try {
    switch (format) {
      case OutputFormat::json:
        return rl::to_json(list) + "\n";
      case OutputFormat::json_pretty:
        return rl::to_json_pretty(list) + "\n";
      case OutputFormat::yaml:
        return rl::to_yaml(list);  // ends in its line feed
      case OutputFormat::human:
        break;
    }
  } catch (const rl::WriteError& error) {
    return std::unexpected("failed to serialize: " + std::string(error.what()));
  }
  return std::unexpected(std::string("failed to serialize: not a machine format"));
}

}  // namespace

std::expected<std::string, std::string> machine_document(const std::vector<SessionListEntry>& entries,
                                                         OutputFormat format) {
  return document(entries, format);
}

std::expected<std::string, std::string> machine_document(
    const std::vector<daemon::session_discovery::SessionSummary>& sessions, OutputFormat format) {
  return document(sessions, format);
}

}  // namespace ow::cli
