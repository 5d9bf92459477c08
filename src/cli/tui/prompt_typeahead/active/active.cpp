#include "cli/tui/prompt_typeahead/active/active.hpp"

namespace ow::cli::tui::prompt_typeahead::active {

ActivePromptTypeahead ActivePromptTypeahead::make(PromptTypeaheadKind kind, TypeaheadSpan span, std::string token,
                                                  std::string query, std::vector<PromptTypeaheadCandidate> candidates,
                                                  std::string_view empty_text,
                                                  std::optional<std::size_t> previous_selection) {
  ActivePromptTypeahead t;
  t.palette = FuzzyPickList(std::move(candidates), query);
  t.empty_text = std::string(empty_text);
  t.token = std::move(token);
  t.query = std::move(query);
  t.span = span;
  t.kind = kind;
  if (previous_selection) t.select_candidate(*previous_selection);
  return t;
}

void ActivePromptTypeahead::set_anchor(TypeaheadSpan new_span, std::string new_token) {
  span = new_span;
  token = std::move(new_token);
}

void ActivePromptTypeahead::set_query(std::string new_query) {
  palette.set_query(new_query);
  query = std::move(new_query);
}

std::vector<std::string_view> ActivePromptTypeahead::candidate_match_texts() const {
  std::vector<std::string_view> out;
  out.reserve(candidates().size());
  for (const auto& c : candidates()) out.push_back(c.match_text());
  return out;
}

bool ActivePromptTypeahead::select_candidate(std::size_t candidate_index) {
  if (candidate_index < candidates().size() && candidates()[candidate_index].is_informational()) return true;
  return palette.select_item(candidate_index);
}

const PromptTypeaheadCandidate* ActivePromptTypeahead::selected_candidate() const {
  const auto* c = palette.selected_item();
  return (c && !c->is_informational()) ? c : nullptr;
}

std::optional<std::size_t> ActivePromptTypeahead::selected_candidate_index() const {
  return selected_candidate() ? palette.selected_item_index() : std::nullopt;
}

bool ActivePromptTypeahead::selected_is_informational() const {
  const auto* c = palette.selected_item();
  return c && c->is_informational();
}

}  // namespace ow::cli::tui::prompt_typeahead::active
