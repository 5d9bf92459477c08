// The prompt typeahead's state operations: keeping the open typeahead in step with the word
// at the cursor, the argument pickers that borrow the prompt, the catalog and background
// matches arriving, and the selection moves.
#include <algorithm>

#include "base/utf8.hpp"
#include "cli/tui/prompt_typeahead/active/span.hpp"
#include "cli/tui/prompt_typeahead/parse/parse.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/model_reasoning.hpp"
#include "cli/tui/state/typeahead_candidates.hpp"

namespace ow::cli::tui {

namespace {

namespace parse = prompt_typeahead::parse;
namespace span = prompt_typeahead::span;
using prompt_typeahead::kSyncFilterLimit;
using prompt_typeahead::TypeaheadMatch;
using prompt_typeahead::active::ActivePromptTypeahead;
using prompt_typeahead::active::TypeaheadSpan;


std::optional<parse::TypeaheadQuery> parse_at_cursor(const PromptInput& input) {
  const auto& lines = input.lines();
  const auto cursor = input.cursor();
  return parse::parse_active_typeahead(lines, lines.size(), cursor.row, cursor.col);
}

std::string_view permission_mode_label(const core::PermissionMonitor& monitor) {
  static constexpr std::string_view kLabels[] = {"standard", "bypass", "bypass_plus", "autonomous"};
  return kLabels[monitor.v.index()];
}

std::optional<std::size_t> find_value(const std::vector<PromptTypeaheadCandidate>& candidates, std::string_view text) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].is_informational() && candidates[i].primary_text() == text) return i;
  }
  return std::nullopt;
}

}  // namespace

// The candidate that matches what is in force now, for a list opened with an empty query.
static std::optional<std::size_t> preselection(const AppState& s, TypeaheadKind kind,
                                               const std::vector<PromptTypeaheadCandidate>& candidates) {
  switch (kind) {
    case TypeaheadKind::ModelOptionKey: return candidates.empty() ? std::nullopt : std::optional<std::size_t>(0);
    case TypeaheadKind::Model: return find_value(candidates, s.active_model);
    case TypeaheadKind::Facet: return s.active_facet ? find_value(candidates, *s.active_facet) : std::nullopt;
    case TypeaheadKind::Permissions: return find_value(candidates, permission_mode_label(s.permission_monitor));
    case TypeaheadKind::Theme: return find_value(candidates, s.theme_name.value_or("default"));
    default: return std::nullopt;
  }
}

bool AppState::recompute_prompt_typeahead() {
  const TypeaheadKind previous_kind = typeahead_picker_state ? typeahead_picker_state->kind : TypeaheadKind::None;
  auto parsed = parse_at_cursor(prompt_input);
  reference_catalog_query.reset();
  if (!parsed) {
    const bool dismissed = dismiss_prompt_typeahead();
    settle_parked_prompt_draft();
    return dismissed;
  }
  const TypeaheadKind kind = parsed->kind;
  if ((kind == TypeaheadKind::ModelOptionKey || kind == TypeaheadKind::ModelOptionValue) && !model_options) {
    prompt_typeahead = TypeaheadKind::None;
    typeahead_picker_state.reset();
    return false;
  }

  std::optional<std::string> directory;
  std::string query = parsed->query;
  if (kind == TypeaheadKind::Reference) {
    if (auto split = span::browse_split(parsed->query)) {
      directory = std::move(split->directory);
      query = std::move(split->rest);
    }
    bool pending = previous_kind != TypeaheadKind::Reference;
    if (!directory) {
      if (reference_catalog_scope) {
        reference_catalog_scope.reset();
        pending = true;
      }
    } else if (directory != reference_catalog_scope) {
      reference_catalog_scope = directory;
      pending = true;
    }
    if (pending) reference_catalog_request_pending = true;
  }

  const TypeaheadSpan at{parsed->line, parsed->start, parsed->end};
  if (const auto& key = prompt_typeahead_state;
      key && key->kind == kind && key->line == at.line && key->start == at.start && key->end == at.end &&
      key->token == parsed->token && key->revision == prompt_input.revision()) {
    prompt_typeahead = TypeaheadKind::None;
    typeahead_picker_state.reset();
    return true;
  }

  const bool adv = kind == TypeaheadKind::SlashCommand && is_advanced_option_query(parsed->query);
  if (auto& open = typeahead_picker_state;
      open && open->kind == kind && open->span.line == at.line && open->span.start == at.start &&
      open->browse_directory == directory && open->catalog_revision == catalog_revision &&
      (kind != TypeaheadKind::SlashCommand || (open->adv_typed == adv && open->context_clear_disabled == context_clear_disabled))) {
    open->set_anchor(at, parsed->token);
    open->set_query(query);
    open->generation = ++typeahead_generation_counter;
    if (kind == TypeaheadKind::Reference && !directory) reference_catalog_query = query;
    if (open->candidates().size() > kSyncFilterLimit) {
      deferred_typeahead_filter = DeferredTypeaheadFilter{open->generation, query, kind};
    } else {
      open->palette.refilter();
      deferred_typeahead_filter.reset();
    }
    prompt_typeahead = kind;
    return true;
  }

  std::vector<PromptTypeaheadCandidate> candidates = typeahead_candidates(kind);
  const std::optional<std::size_t> preselected = query.empty() ? preselection(*this, kind, candidates) : std::nullopt;
  std::vector<TypeaheadMatch> kept;
  if (typeahead_picker_state && previous_kind == kind) kept = typeahead_picker_state->palette.matches();
  // Matches of the old list name its candidates; only those still inside the new list survive.
  std::erase_if(kept, [&](const TypeaheadMatch& m) { return m.item_index >= candidates.size(); });
  const std::size_t count = candidates.size();
  ActivePromptTypeahead next = ActivePromptTypeahead::make(parsed->kind, at, parsed->token, query,
                                                           std::move(candidates), parse::empty_list_text(parsed->kind));
  next.browse_directory = directory;
  next.catalog_revision = catalog_revision;
  next.adv_typed = adv;
  next.context_clear_disabled = context_clear_disabled;
  next.generation = ++typeahead_generation_counter;
  if (count > kSyncFilterLimit) {
    if (!kept.empty()) next.palette.replace_matches(std::move(kept));
    deferred_typeahead_filter = DeferredTypeaheadFilter{next.generation, query, kind};
  } else {
    next.palette.refilter();
    if (preselected) next.select_candidate(*preselected);
    deferred_typeahead_filter.reset();
  }
  typeahead_picker_state = std::move(next);
  prompt_typeahead = kind;
  return true;
}

bool AppState::dismiss_prompt_typeahead() {
  const bool had = prompt_typeahead != TypeaheadKind::None || typeahead_picker_state.has_value();
  prompt_typeahead = TypeaheadKind::None;
  typeahead_picker_state.reset();
  prompt_typeahead_state.reset();
  deferred_typeahead_filter.reset();
  model_effort_choices.clear();
  reference_catalog_scope.reset();
  if (had) navigation_active = false;
  return had;
}

bool AppState::close_prompt_typeahead_by_user() {
  if (!typeahead_picker_state) return dismiss_prompt_typeahead();
  std::optional<TypeaheadSuppressionKey> key;
  if (auto parsed = parse_at_cursor(prompt_input)) {
    key = TypeaheadSuppressionKey{parsed->kind, parsed->line,   parsed->start,
                                  parsed->end,           parsed->token,  prompt_input.revision()};
  }
  dismiss_prompt_typeahead();
  prompt_typeahead_state = std::move(key);
  return true;
}

bool AppState::facet_picker_owns_scratch() const {
  return prompt_input.picker_scratch() && is_argument_typeahead(prompt_typeahead);
}

bool AppState::open_slash_argument_typeahead(TypeaheadKind kind) {
  std::string_view command;
  switch (kind) {
    case TypeaheadKind::Model: command = "/model "; break;
    case TypeaheadKind::Facet: command = "/facet "; break;
    case TypeaheadKind::Permissions: command = "/permissions "; break;
    case TypeaheadKind::McpServer: command = "/mcp "; break;
    case TypeaheadKind::Theme: command = "/theme "; break;
    default: return false;
  }
  if (floating_window != FloatingWindow::None && floating_window != FloatingWindow::HelpOverlay) floating_window = FloatingWindow::None;
  quit_confirmation_choice.reset();
  todo_viewer_selected.reset();
  prompt_input.clear();
  prompt_input.insert_str(command);
  if (kind == TypeaheadKind::Facet && parked_prompt_draft) prompt_input.set_picker_scratch(true);
  prompt_history.reset_navigation();
  prompt_typeahead = kind;
  return recompute_prompt_typeahead();
}

bool AppState::open_facet_argument_typeahead() {
  if (prompt_typeahead == TypeaheadKind::None && !typeahead_picker_state && !parked_prompt_draft && !prompt_input.is_empty()) {
    parked_prompt_draft = std::exchange(prompt_input, PromptInput{});
  }
  return open_slash_argument_typeahead(TypeaheadKind::Facet);
}

bool AppState::apply_parsed_catalog(std::vector<std::string> catalog, bool flag) {
  parsed_catalog = std::move(catalog);
  ++catalog_revision;
  ++typeahead_source_revision;
  catalog_flag = flag;
  if (prompt_typeahead == TypeaheadKind::Reference) recompute_prompt_typeahead();
  return true;
}

void AppState::note_catalog_lists_changed(const std::vector<std::string>& old_skills,
                                          const std::vector<std::string>& old_subagents,
                                          const std::vector<core::AvailableModelEntry>& old_models) {
  if (available_skills != old_skills || available_subagents != old_subagents || available_models != old_models) {
    ++typeahead_source_revision;
  }
}

bool AppState::apply_typeahead_matches(std::uint64_t generation, std::vector<TypeaheadMatch> matches) {
  if (!typeahead_picker_state || typeahead_picker_state->generation != generation) return false;
  auto& open = *typeahead_picker_state;
  const std::size_t count = open.candidates().size();
  std::erase_if(matches, [&](const TypeaheadMatch& m) { return m.item_index >= count; });
  open.palette.replace_matches(std::move(matches));
  if (open.query.empty()) {
    if (auto preselected = preselection(*this, open.kind, open.candidates())) open.select_candidate(*preselected);
  }
  return true;
}

std::vector<PromptTypeaheadCandidate> AppState::typeahead_candidates(TypeaheadKind kind) {
  auto& cache = typeahead_candidate_cache;
  if (cache && cache->kind == kind && cache->prompt_revision == prompt_input.revision() &&
      cache->source_revision == typeahead_source_revision) {
    return cache->candidates;
  }
  bool adv = false;
  if (kind == TypeaheadKind::SlashCommand) {
    if (auto parsed = parse_at_cursor(prompt_input)) adv = is_advanced_option_query(parsed->query);
  }
  auto built = argument_candidates(kind, typeahead_sources(*this, kind), adv);
  cache = TypeaheadCandidateCache{kind, prompt_input.revision(), typeahead_source_revision, built};
  return built;
}

static bool step_selection(AppState& s, bool forward) {
  if (!s.typeahead_picker_state) return false;
  auto& open = *s.typeahead_picker_state;
  const std::size_t rows = open.palette.matches().size();
  if (rows == 0) return true;
  for (std::size_t i = 0; i < rows; ++i) {
    forward ? open.select_next() : open.select_previous();
    if (!open.selected_is_informational()) return true;
  }
  return false;
}

bool AppState::select_next_typeahead_candidate() { return step_selection(*this, true); }
bool AppState::select_previous_typeahead_candidate() { return step_selection(*this, false); }

const PromptTypeaheadCandidate* AppState::selected_typeahead_candidate() const {
  return typeahead_picker_state ? typeahead_picker_state->selected_candidate() : nullptr;
}

std::optional<std::string> AppState::selected_candidate_text() const {
  const auto* candidate = selected_typeahead_candidate();
  if (!candidate) return std::nullopt;
  return std::string(candidate->primary_text());
}

std::optional<bool> AppState::typeahead_open_allowed() const {
  if (pending_interrogative || interrogative_takeover || interrogative_response_pending || editor_open ||
      floating_window != FloatingWindow::None || history_search) {
    return std::nullopt;
  }
  return !typeahead_picker_state.has_value();
}

bool AppState::suppress_completed_history_reference_typeahead() {
  auto parsed = parse_at_cursor(prompt_input);
  if (!parsed || parsed->kind != TypeaheadKind::Reference) return false;
  for (const auto& candidate : argument_candidates(TypeaheadKind::Reference, typeahead_sources(*this, TypeaheadKind::Reference))) {
    const auto* file = std::get_if<prompt_typeahead::types::FileCandidate>(&candidate.v);
    if (file && file->path.ends_with('/')) continue;
    std::string inserted = candidate_insertion_text(candidate);
    while (inserted.ends_with(' ')) inserted.pop_back();
    if (inserted != parsed->token) continue;
    prompt_typeahead_state = TypeaheadSuppressionKey{TypeaheadKind::Reference, parsed->line, parsed->start, parsed->end,
                                                     parsed->token, prompt_input.revision()};
    return true;
  }
  return false;
}

// --- Reasoning effort in the model picker ----------------------------------------------------

static const core::AvailableModelEntry* find_model(const AppState& s, std::string_view name) {
  for (const auto& m : s.available_models) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::optional<std::string> AppState::reasoning_effort_for_model(std::string_view model) const {
  if (const auto it = model_effort_choices.find(std::string(model)); it != model_effort_choices.end()) return it->second;
  const auto* entry = find_model(*this, model);
  if (!entry) return std::nullopt;
  const std::vector<std::string> choices = model_reasoning::effort_choices(entry->reasoning);
  if (choices.empty()) return std::string("n/a");
  if (model == active_model && active_reasoning_effort &&
      std::find(choices.begin(), choices.end(), *active_reasoning_effort) != choices.end()) {
    return *active_reasoning_effort;
  }
  const auto* effort = std::get_if<core::WireModelReasoningCapability::Effort>(&entry->reasoning.v);
  if (effort && effort->default_level &&
      std::find(choices.begin(), choices.end(), *effort->default_level) != choices.end()) {
    return *effort->default_level;
  }
  return choices[model_reasoning::default_effort_index(choices, std::nullopt)];
}

bool AppState::cycle_model_effort(bool forward) {
  const auto* candidate = selected_typeahead_candidate();
  if (!candidate) return false;
  std::optional<std::string> name;
  if (auto reference = span::reference_model_name(*candidate)) {
    name = std::string(*reference);
  } else if (prompt_typeahead == TypeaheadKind::Model && std::holds_alternative<prompt_typeahead::types::ValueCandidate>(candidate->v)) {
    name = std::string(candidate->primary_text());
  }
  if (!name) return false;
  const auto* entry = find_model(*this, *name);
  if (!entry) return false;
  const std::vector<std::string> choices = model_reasoning::effort_choices(entry->reasoning);
  if (choices.empty()) {
    model_effort_choices.erase(*name);
    return false;
  }
  const auto current = reasoning_effort_for_model(*name);
  const std::size_t at = model_reasoning::default_effort_index(choices, current);
  const std::size_t next = forward ? (at + 1) % choices.size() : (at + choices.size() - 1) % choices.size();
  model_effort_choices[*name] = choices[next];
  return true;
}

std::string AppState::model_candidate_label(const prompt_typeahead::types::PromptTypeaheadCandidate& candidate) const {
  const auto name = span::reference_model_name(candidate);
  if (!name) return std::string(candidate.primary_text());
  std::optional<std::string> effort;
  if (const auto it = model_effort_choices.find(std::string(*name)); it != model_effort_choices.end()) effort = it->second;
  return model_reasoning::model_label_with_effort("@model:" + std::string(*name), effort);
}

std::optional<std::string> AppState::active_model_label() const {
  if (active_model.empty()) return std::nullopt;
  const auto it = model_labels.find(active_model);
  // A blank label names nothing; the registry name still does.
  const bool labelled = it != model_labels.end() && !it->second.empty();
  return model_reasoning::model_label_with_effort(labelled ? it->second : active_model, active_reasoning_effort);
}

std::map<std::string, const core::AvailableModelEntry*> AppState::build_models_by_name() const {
  std::map<std::string, const core::AvailableModelEntry*> out;
  for (const auto& m : available_models) out.emplace(m.name, &m);
  return out;
}

// --- Parking and the queue-edit stash --------------------------------------------------------

void AppState::drop_parked_prompt_draft() { parked_prompt_draft.reset(); }

bool AppState::settle_parked_prompt_draft() {
  if (!parked_prompt_draft) return false;
  const bool prompt_free = !pending_interrogative && !interrogative_takeover && !editor_open &&
                           floating_window == FloatingWindow::None && prompt_typeahead == TypeaheadKind::None &&
                           !typeahead_picker_state;
  if (!prompt_free) return false;
  if (!prompt_is_settleable()) {
    // The user typed a prompt of their own over the picker's scratch: theirs wins.
    drop_parked_prompt_draft();
    return false;
  }
  prompt_input = std::move(*parked_prompt_draft);
  parked_prompt_draft.reset();
  prompt_typeahead_state.reset();
  prompt_history.reset_navigation();
  recompute_prompt_typeahead();
  navigation_active = false;
  return true;
}

bool AppState::stash_queue_edit_recall() {
  if (prompt_input.is_empty() && pasted_images.empty()) return false;
  queue_edit_recall = std::pair{prompt_input.text(), pasted_images};
  return true;
}

}  // namespace ow::cli::tui
