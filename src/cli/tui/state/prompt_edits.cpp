#include <string>

#include "base/utf8.hpp"
#include "cli/tui/prompt_typeahead/parse/parse.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/text_edit_keys.hpp"

namespace ow::cli::tui {

namespace {

// An edit clears the scratch mark; while the picker's typeahead is still active at the cursor
// the text stays the picker's, so settling still brings the parked draft back.
void keep_picker_scratch(PromptInput& input, bool owned_before) {
  if (!owned_before || input.picker_scratch()) return;
  const auto& lines = input.lines();
  const auto cursor = input.cursor();
  if (prompt_typeahead::parse::parse_active_typeahead(lines, lines.size(), cursor.row, cursor.col)) {
    input.set_picker_scratch(true);
  }
}

}  // namespace

bool AppState::edit_prompt_input(char32_t character) {
  const bool owned = facet_picker_owns_scratch();
  std::string text;
  base::append_utf8(text, character);
  const bool changed = prompt_input.insert_str(text);
  keep_picker_scratch(prompt_input, owned);
  return changed;
}

bool AppState::edit_prompt_input(std::string_view paste, std::uint64_t collapse_threshold) {
  const bool owned = facet_picker_owns_scratch();
  const bool changed = prompt_input.insert_paste(paste, collapse_threshold);
  keep_picker_scratch(prompt_input, owned);
  return changed;
}

std::uint8_t AppState::edit_prompt_input(const ::ow::tui::Input& key) {
  const bool owned = facet_picker_owns_scratch();
  const std::uint8_t result = apply_text_edit_key(prompt_input, key);
  keep_picker_scratch(prompt_input, owned);
  return result;
}

}  // namespace ow::cli::tui

namespace ow::cli::tui {

const std::vector<ReferenceSpan>& AppState::prompt_reference_decorations() {
  std::vector<std::string> groups;
  groups.reserve(model_groups.size());
  for (const auto& g : model_groups) groups.push_back(g.name.as_str());
  auto& cache = prompt_decorations;
  if (cache && cache->source_revision == typeahead_source_revision && cache->model_groups == groups &&
      cache->lines == prompt_input.lines()) {
    return cache->spans;
  }
  const NameSet files(parsed_catalog.begin(), parsed_catalog.end());
  const NameSet skills(available_skills.begin(), available_skills.end());
  const NameSet subagents(available_subagents.begin(), available_subagents.end());
  NameSet models;
  for (const auto& m : available_models) models.insert(m.name);
  auto spans = prompt_reference_spans(prompt_input.lines(), files, skills, subagents, models, groups);
  cache = PromptDecorations{prompt_input.lines(), typeahead_source_revision, std::move(groups), std::move(spans)};
  return cache->spans;
}

}  // namespace ow::cli::tui
