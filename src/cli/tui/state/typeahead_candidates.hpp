// What the prompt typeahead offers per kind: a borrowed view of every list the candidate
// builder reads, the candidates built from it, and the text an accepted candidate inserts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

using prompt_typeahead::types::PromptTypeaheadCandidate;

struct TypeaheadSources {
  std::span<const std::string> parsed_catalog;
  std::span<const core::AvailableModelEntry> available_models;
  std::span<const core::ProviderNoticeInfo> provider_notices;
  std::span<const core::ModelGroupCatalogEntry> model_groups;
  std::span<const std::string> available_facets;
  std::span<const core::TodoSnapshot> todos;
  std::span<const JobRow> jobs;
  std::span<const std::string> available_subagents, available_skills;
  std::span<const core::McpServerStatusEntry> mcp_servers;
  std::span<const prompt_typeahead::types::ThemeCandidate> available_themes;
  const core::ModelOptionsStateSnapshotV1* model_options = nullptr;
  bool context_clear_disabled = false;
  std::optional<std::string> option_key;  // a model option's value list: the key typed after "/model-option "
};

TypeaheadSources typeahead_sources(const AppState& state, TypeaheadKind kind);

// `adv_typed`: the slash query begins with "adv", which lists the hidden command.
std::vector<PromptTypeaheadCandidate> argument_candidates(TypeaheadKind kind, const TypeaheadSources& sources,
                                                          bool adv_typed = false);

// The query, without leading "/" and lower-cased, starts with "adv".
bool is_advanced_option_query(std::string_view text);

// The text that replaces the typed token when the candidate is accepted.
std::string candidate_insertion_text(const PromptTypeaheadCandidate& candidate);

// What accepting the candidate inserts in the open typeahead: a file of a browse listing is
// named inside the browse directory, which goes back in front of it; a model reference carries
// the effort chosen for it (`model_candidate_label`).
std::string typeahead_insertion_text(const AppState& state, const PromptTypeaheadCandidate& candidate);

// Whether the typeahead stays open once the candidate is accepted: a directory (browsing goes
// on), a slash command that takes an argument or a model option, or a model-option key other
// than "status". These complete in place rather than submit.
bool typeahead_accept_keeps_open(const AppState& state, const PromptTypeaheadCandidate& candidate);

}  // namespace ow::cli::tui
