#include "daemon/lsp_hint/lsp_hint.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "config/daemon.hpp"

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

}  // namespace ow::daemon::lsp_hint
