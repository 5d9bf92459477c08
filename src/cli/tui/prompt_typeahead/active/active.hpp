// The open prompt typeahead: its kind, the prompt span that accepting replaces, the token and
// query, the inputs it was built from (checked on every recompute) and its selection list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/prompt_typeahead/active/pick_list.hpp"
#include "cli/tui/prompt_typeahead/active/types.hpp"
#include "cli/tui/prompt_typeahead/parse/parse.hpp"

namespace ow::cli::tui::prompt_typeahead::active {

using parse::PromptTypeaheadKind;
using types::PromptTypeaheadCandidate;

struct TypeaheadSpan {
  std::size_t line = 0;
  std::size_t start = 0;  // character columns
  std::size_t end = 0;
  friend bool operator==(const TypeaheadSpan&, const TypeaheadSpan&) = default;
};

struct ActivePromptTypeahead {
  FuzzyPickList palette;
  std::string empty_text;  // shown when no row matches
  std::string token;
  std::string query;
  std::optional<std::string> browse_directory;
  TypeaheadSpan span;
  std::uint64_t generation = 0;
  std::uint64_t catalog_revision = 0;
  bool adv_typed = false;
  bool context_clear_disabled = false;
  PromptTypeaheadKind kind = PromptTypeaheadKind::SlashCommand;

  // The palette gets the query as its filter (not yet refiltered); a previous selection is
  // taken over once rows show it.
  static ActivePromptTypeahead make(PromptTypeaheadKind kind, TypeaheadSpan span, std::string token,
                                    std::string query, std::vector<PromptTypeaheadCandidate> candidates,
                                    std::string_view empty_text,
                                    std::optional<std::size_t> previous_selection = std::nullopt);

  void set_anchor(TypeaheadSpan new_span, std::string new_token);
  // Sets the query of the typeahead and of its palette (no refilter).
  void set_query(std::string new_query);
  // Every candidate's match text, in candidate order.
  std::vector<std::string_view> candidate_match_texts() const;
  // True when nothing was selected: an informational candidate, or no row shows it.
  bool select_candidate(std::size_t candidate_index);
  const PromptTypeaheadCandidate* selected_candidate() const;
  std::optional<std::size_t> selected_candidate_index() const;
  bool selected_is_informational() const;
  // Wrapping moves over the visible rows.
  void select_next() { palette.select_next(); }
  void select_previous() { palette.select_previous(); }
  const std::vector<PromptTypeaheadCandidate>& candidates() const noexcept { return palette.items(); }
};

}  // namespace ow::cli::tui::prompt_typeahead::active
