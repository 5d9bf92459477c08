#include "daemon/lsp_hint/lsp_hint.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "config/daemon.hpp"
#include "core/message/renderings.hpp"
#include "daemon/system_reminders/builders.hpp"
#include "daemon/system_reminders/events.hpp"

namespace ow::daemon::lsp_hint {

std::string latch_key(std::string_view server_name) {
  std::string key(kLatchPrefix);
  if (server_name.size() > kLongestUnhashedName) {
    key += fmt::format("{:016x}", base::fnv1a64(server_name));
  } else {
    key += server_name;
  }
  return key;
}

core::StateDelta latch_delta(std::string_view server_name) {
  return core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, latch_key(server_name), "checked"}};
}

std::string file_kind(const std::filesystem::path& file, const std::optional<std::string>& extension) {
  if (extension) return "." + *extension;
  return file.string();
}

std::vector<LspHintDecision> lsp_hint_decisions(const LspHintQuery& query) {
  static const lsp::ServerOverrides kNoOverrides;
  const lsp::ServerOverrides& overrides = query.overrides ? *query.overrides : kNoOverrides;
  const std::string name = lsp::file_name_parts(query.file).name;
  std::vector<LspHintDecision> out;
  bool any_available = false;
  for (lsp::CatalogSelection& candidate : lsp::matched_candidates(name, query.extension, overrides)) {
    const bool decided = query.decided && query.decided->contains(candidate.id);
    if (decided || (query.latched && query.latched(candidate.id))) {
      out.push_back({LspHintDecision::Skip{}});
    } else if (query.applicable && !query.applicable(candidate)) {
      out.push_back({LspHintDecision::NotApplicable{std::move(candidate.id)}});
    } else if (query.resolves && lsp::resolve_launch_command(candidate, query.resolves)) {
      any_available = true;
      out.push_back({LspHintDecision::Available{std::move(candidate.id)}});
    } else {
      out.push_back({LspHintDecision::Missing{std::move(candidate.id), std::move(candidate.command),
                                              std::move(candidate.command_aliases),
                                              file_kind(query.file, query.extension), false}});
    }
  }
  bool spoken = any_available;
  for (LspHintDecision& decision : out) {
    if (auto* missing = std::get_if<LspHintDecision::Missing>(&decision.v)) {
      missing->suppressed = spoken;
      spoken = true;
    }
  }
  return out;
}

const std::string* latched_server(const LspHintDecision& decision) {
  if (const auto* available = std::get_if<LspHintDecision::Available>(&decision.v)) return &available->server;
  if (const auto* missing = std::get_if<LspHintDecision::Missing>(&decision.v)) return &missing->server;
  return nullptr;
}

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
