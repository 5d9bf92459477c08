// The prompt typeahead's state: what an accepted candidate inserts, how the typeahead follows
// the prompt (opening, updating, closing, staying closed), the argument pickers that park a
// draft, and the catalog and background matches arriving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/prompt_typeahead/active/span.hpp"
#include "cli/tui/state/state_testing.hpp"
#include "cli/tui/state/typeahead_candidates.hpp"

namespace ow::cli::tui {
namespace {

namespace types = prompt_typeahead::types;
using testing::fresh;

types::ReferenceEntry span_reference(types::ReferenceKind kind, std::string_view name) {
  return prompt_typeahead::span::reference_entry(kind, name);
}

const slash_commands::SlashCommandSpec& slash_row(std::string_view name) {
  for (const auto& row : slash_commands::slash_command_table()) {
    if (row.name == name) return row;
  }
  throw std::runtime_error("no such command");
}

std::vector<std::string> labels(const AppState& s) {
  std::vector<std::string> out;
  if (!s.typeahead_picker_state) return out;
  const auto& open = *s.typeahead_picker_state;
  for (const auto& m : open.palette.matches()) out.emplace_back(open.candidates()[m.item_index].primary_text());
  return out;
}

std::optional<std::string> selected(const AppState& s) {
  const auto* c = s.selected_typeahead_candidate();
  if (!c) return std::nullopt;
  return std::string(c->primary_text());
}

void type(AppState& s, std::string_view text) {
  for (char c : text) s.edit_prompt_input(static_cast<char32_t>(c));
  s.recompute_prompt_typeahead();
}

TEST(CandidateInsertionText, OneRowPerCandidateKind) {
  struct Row {
    PromptTypeaheadCandidate candidate;
    std::string inserted;
  };
  const Row rows[] = {
      {PromptTypeaheadCandidate::file("src/"), "@src/"},
      {PromptTypeaheadCandidate::file("src/notes.txt"), "@src/notes.txt "},
      {PromptTypeaheadCandidate::file("my notes.md"), "@\"my notes.md\" "},
      {PromptTypeaheadCandidate::file("a\\b\"c.txt"), "@\"a\\\\b\\\"c.txt\" "},
      {PromptTypeaheadCandidate::file("my dir/"), "@\"my dir/\""},
      {{types::ReferenceEntry{types::ReferenceKind::Skill, "review", "skill:review"}}, "@skill:review "},
      {{types::ReferenceEntry{types::ReferenceKind::Skill, "two words", "skill:two words"}}, "@skill:two words "},
      {{types::ReferenceEntry{types::ReferenceKind::ModelGroup, "fast", "modelgroup:fast"}}, "@modelgroup:fast "},
      {{types::ReferenceEntry{types::ReferenceKind::Subagent, "rev", "subagent:rev"}}, "@subagent:rev "},
      {PromptTypeaheadCandidate::slash(slash_row("/clear")), "/clear"},
      {PromptTypeaheadCandidate::slash(slash_row("/help")), "/help"},
      {PromptTypeaheadCandidate::slash(slash_row("/goal")), "/goal "},
      {PromptTypeaheadCandidate::slash(slash_row("/model")), "/model "},
      {PromptTypeaheadCandidate::slash(slash_row("/title")), "/title "},
      {{types::TodoCandidate{"#12 write it", 12}}, "12"},
      {{types::JobCandidate{"job-abc", "job job-abc (job-abc)"}}, "job-abc"},
      {PromptTypeaheadCandidate::value("plan"), "plan "},
      {PromptTypeaheadCandidate::value("no\u00a0break"), "\"no\u00a0break\" "},
      {PromptTypeaheadCandidate::value("ideo\u3000space"), "\"ideo\u3000space\" "},
      {PromptTypeaheadCandidate::value("ctl\x01x"), "ctl\x01x "},
      {{types::ThemeCandidate{"my theme", true}}, "\"my theme\" "},
      {PromptTypeaheadCandidate::info("! p discovery failed: x"), ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(candidate_insertion_text(row.candidate), row.inserted) << row.candidate.primary_text();
  }
}

TEST(PromptTypeahead, SlashQueryOpensRankedCommandsAndClosesOutsideAnyToken) {
  AppState s = fresh();
  type(s, "/mo");
  ASSERT_EQ(s.prompt_typeahead, TypeaheadKind::SlashCommand);
  const auto rows = labels(s);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "/model");
  EXPECT_NE(std::find(rows.begin(), rows.end(), "/model-option"), rows.end());
  EXPECT_EQ(selected(s), "/model");

  // A space ends the command word: nothing is at the cursor any more.
  s.prompt_input.replace_with("hello there");
  EXPECT_TRUE(s.recompute_prompt_typeahead());  // the dismissal's result
  EXPECT_EQ(s.prompt_typeahead, TypeaheadKind::None);
  EXPECT_FALSE(s.typeahead_picker_state);
  EXPECT_FALSE(s.recompute_prompt_typeahead());  // nothing left to dismiss
}

TEST(PromptTypeahead, SlashListLeavesOutDisabledAndHiddenRows) {
  AppState s = fresh();
  type(s, "/cl");
  EXPECT_NE(std::find(labels(s).begin(), labels(s).end(), "/clear"), labels(s).end());
  AppState disabled = fresh();
  disabled.context_clear_disabled = true;
  type(disabled, "/cl");
  const auto rows = labels(disabled);
  EXPECT_EQ(std::find(rows.begin(), rows.end(), "/clear"), rows.end());
}

TEST(PromptTypeahead, ClosedTypeaheadStaysClosedUntilTheNextEdit) {
  AppState s = fresh();
  type(s, "/he");
  ASSERT_TRUE(s.close_prompt_typeahead_by_user());
  EXPECT_EQ(s.prompt_typeahead, TypeaheadKind::None);
  EXPECT_TRUE(s.recompute_prompt_typeahead());
  EXPECT_FALSE(s.typeahead_picker_state) << "the same token at the same revision stays closed";
  type(s, "l");
  EXPECT_EQ(s.prompt_typeahead, TypeaheadKind::SlashCommand);
  EXPECT_EQ(selected(s), "/help");
}

TEST(PromptTypeahead, ModelOptionKindsNeedModelOptions) {
  AppState s = fresh();
  type(s, "/model-option ");
  EXPECT_FALSE(s.recompute_prompt_typeahead());
  EXPECT_EQ(s.prompt_typeahead, TypeaheadKind::None);
  s.model_options = core::ModelOptionsStateSnapshotV1{};
  EXPECT_TRUE(s.recompute_prompt_typeahead());
  EXPECT_EQ(s.prompt_typeahead, TypeaheadKind::ModelOptionKey);
  EXPECT_EQ(selected(s), "status") << "the first key is preselected";
}

TEST(PromptTypeahead, ModelPickerPreselectsTheActiveModel) {
  AppState s = fresh();
  s.available_models = {core::AvailableModelEntry{.name = "big"}, core::AvailableModelEntry{.name = "tiny"}};
  s.active_model = "tiny";
  ASSERT_TRUE(s.open_slash_argument_typeahead(TypeaheadKind::Model));
  EXPECT_EQ(s.prompt_input.text(), "/model ");
  EXPECT_EQ(s.prompt_typeahead, TypeaheadKind::Model);
  EXPECT_EQ(labels(s), (std::vector<std::string>{"big", "tiny"}));
  EXPECT_EQ(selected(s), "tiny");
}

TEST(PromptTypeahead, OnlyPickerKindsOpenAnArgumentTypeahead) {
  AppState s = fresh();
  s.prompt_input.replace_with("draft");
  const std::string before = s.debug_dump();
  EXPECT_FALSE(s.open_slash_argument_typeahead(TypeaheadKind::Todo));
  EXPECT_EQ(testing::dump_difference(before, s.debug_dump()), "");
}

TEST(PromptTypeahead, DismissWithNothingOpenLeavesNavigation) {
  AppState s = fresh();
  s.navigation_active = true;
  EXPECT_FALSE(s.dismiss_prompt_typeahead());
  EXPECT_TRUE(s.navigation_active);
}

TEST(PromptTypeahead, FacetPickerParksTheDraftAndSettlingBringsItBack) {
  AppState s = fresh();
  s.available_facets = {"build", "plan"};
  s.prompt_input.replace_with("half a thought");
  s.prompt_input.move_cursor_extending(::ow::tui::CursorMove::Jump(0, 4), false);
  ASSERT_TRUE(s.open_facet_argument_typeahead());
  EXPECT_EQ(s.prompt_input.text(), "/facet ");
  EXPECT_TRUE(s.prompt_input.picker_scratch());
  ASSERT_TRUE(s.parked_prompt_draft);
  EXPECT_FALSE(s.settle_parked_prompt_draft()) << "the picker still owns the prompt";

  // Typing a filter keeps the scratch the picker's.
  type(s, "pl");
  EXPECT_TRUE(s.prompt_input.picker_scratch());
  EXPECT_EQ(selected(s), "plan");

  s.close_prompt_typeahead_by_user();
  ASSERT_TRUE(s.settle_parked_prompt_draft());
  EXPECT_EQ(s.prompt_input.text(), "half a thought");
  EXPECT_EQ(s.prompt_input.cursor(), (::ow::tui::TextPosition{0, 4}));
  EXPECT_FALSE(s.parked_prompt_draft);
}

TEST(PromptTypeahead, APromptOfOnesOwnOverTheScratchDiscardsTheDraft) {
  AppState s = fresh();
  s.prompt_input.replace_with("old draft");
  ASSERT_TRUE(s.open_facet_argument_typeahead());
  s.prompt_input.replace_with("something else entirely");
  s.recompute_prompt_typeahead();
  EXPECT_FALSE(s.parked_prompt_draft);
  EXPECT_EQ(s.prompt_input.text(), "something else entirely");
}

// A reference typeahead over `n` catalog files, typed "@f".
AppState reference_over(std::size_t n) {
  AppState s = fresh();
  for (std::size_t i = 0; i < n; ++i) s.parsed_catalog.push_back("f" + std::to_string(i) + ".txt");
  type(s, "@");
  type(s, "f");
  return s;
}

TEST(PromptTypeahead, ListsAbove256CandidatesAreFilteredInTheBackground) {
  AppState at_limit = reference_over(256);
  EXPECT_FALSE(at_limit.deferred_typeahead_filter);
  EXPECT_EQ(labels(at_limit).size(), 256u);

  AppState over = reference_over(257);
  ASSERT_TRUE(over.deferred_typeahead_filter);
  EXPECT_EQ(over.deferred_typeahead_filter->query, "f");
  EXPECT_EQ(over.deferred_typeahead_filter->generation, over.typeahead_picker_state->generation);

  // A result for an older generation is dropped; the current one is applied.
  const std::uint64_t current = over.typeahead_picker_state->generation;
  std::vector<prompt_typeahead::TypeaheadMatch> matches{{{}, 3, 7}, {{}, 1, 5}};
  EXPECT_FALSE(over.apply_typeahead_matches(current - 1, matches));
  EXPECT_TRUE(over.apply_typeahead_matches(current, matches));
  EXPECT_EQ(labels(over), (std::vector<std::string>{"f3.txt", "f1.txt"}));
  // A result naming a candidate the list does not hold is cut, not drawn.
  EXPECT_TRUE(over.apply_typeahead_matches(current, {{{}, 9999, 1}, {{}, 2, 1}}));
  EXPECT_EQ(labels(over), (std::vector<std::string>{"f2.txt"}));
}

TEST(PromptTypeahead, CatalogAppliedWhileReferencesAreOpenRebuildsTheList) {
  AppState s = fresh();
  type(s, "@no");
  ASSERT_EQ(s.prompt_typeahead, TypeaheadKind::Reference);
  EXPECT_TRUE(labels(s).empty());
  EXPECT_TRUE(s.apply_parsed_catalog({"notes.md", "src/main.cpp"}, false));
  EXPECT_EQ(labels(s), (std::vector<std::string>{"notes.md"}));
}

TEST(PromptTypeahead, ReferenceScopeFollowsTheBrowseDirectory) {
  AppState s = fresh();
  type(s, "@");
  EXPECT_TRUE(s.reference_catalog_request_pending) << "the reference list just opened";
  EXPECT_FALSE(s.reference_catalog_scope);
  s.reference_catalog_request_pending = false;

  type(s, "s");
  EXPECT_EQ(s.reference_catalog_query, "s") << "a query without a directory is searched by the daemon";
  EXPECT_FALSE(s.reference_catalog_request_pending);

  s.prompt_input.replace_with("@./src/ma");
  s.recompute_prompt_typeahead();
  EXPECT_EQ(s.reference_catalog_scope, "./src/");
  EXPECT_TRUE(s.reference_catalog_request_pending);
  EXPECT_EQ(s.typeahead_picker_state->query, "ma");
  EXPECT_EQ(s.typeahead_picker_state->browse_directory, "./src/");
  EXPECT_FALSE(s.reference_catalog_query);
}

TEST(PromptTypeahead, BadInputOpensWithoutFailing) {
  AppState s = fresh();
  s.parsed_catalog = {"a.txt", "b.txt"};
  s.prompt_input.replace_with("@" + std::string(5000, 'x'));
  EXPECT_TRUE(s.recompute_prompt_typeahead());
  EXPECT_EQ(s.prompt_typeahead, TypeaheadKind::Reference);
  EXPECT_TRUE(labels(s).empty());

  // A quoted reference of only white space is a query of blanks: it matches everything.
  s.prompt_input.replace_with("@\"   ");
  EXPECT_TRUE(s.recompute_prompt_typeahead());
  EXPECT_EQ(labels(s), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(PromptTypeahead, SelectionSkipsInformationalRows) {
  AppState s = fresh();
  s.available_models = {core::AvailableModelEntry{.name = "alpha"}};
  s.provider_notices = {core::ProviderNoticeInfo{.provider = "p", .message = "down"}};
  ASSERT_TRUE(s.open_slash_argument_typeahead(TypeaheadKind::Model));
  ASSERT_EQ(labels(s).size(), 2u);
  EXPECT_EQ(selected(s), "alpha");
  EXPECT_TRUE(s.select_next_typeahead_candidate());
  EXPECT_EQ(selected(s), "alpha") << "the discovery row is passed over";
}

TEST(PromptTypeahead, CompletedHistoryReferenceStaysClosed) {
  AppState s = fresh();
  s.parsed_catalog = {"notes.md", "src/"};
  s.prompt_input.replace_with("@notes.md");
  ASSERT_TRUE(s.suppress_completed_history_reference_typeahead());
  s.recompute_prompt_typeahead();
  EXPECT_FALSE(s.typeahead_picker_state);
  s.prompt_input.replace_with("@src/");
  EXPECT_FALSE(s.suppress_completed_history_reference_typeahead()) << "a directory goes on browsing";
}

TEST(PromptTypeahead, QueueEditStashKeepsTextAndImages) {
  AppState s = fresh();
  EXPECT_FALSE(s.stash_queue_edit_recall());
  s.prompt_input.replace_with("line one\nline two");
  ASSERT_TRUE(s.stash_queue_edit_recall());
  EXPECT_EQ(s.queue_edit_recall->first, "line one\nline two");
}

TEST(PromptTypeahead, ModelPickerStepsTheSelectedModelsEffort) {
  AppState s = fresh();
  core::AvailableModelEntry deep{.name = "deep"};
  deep.reasoning.v = core::WireModelReasoningCapability::Effort{"levels", false, {"low", "medium", "high"}, std::nullopt};
  s.available_models = {core::AvailableModelEntry{.name = "plain"}, deep};
  s.active_model = "deep";
  s.active_reasoning_effort = "high";
  EXPECT_EQ(s.reasoning_effort_for_model("deep"), "high") << "the session's effort for the active model";
  EXPECT_EQ(s.reasoning_effort_for_model("plain"), "n/a");
  EXPECT_EQ(s.reasoning_effort_for_model("unknown"), std::nullopt);

  ASSERT_TRUE(s.open_slash_argument_typeahead(TypeaheadKind::Model));
  ASSERT_EQ(selected(s), "deep");
  EXPECT_TRUE(s.cycle_model_effort(true));
  EXPECT_EQ(s.model_effort_choices.at("deep"), "low") << "wraps past the last level";
  EXPECT_TRUE(s.cycle_model_effort(false));
  EXPECT_EQ(s.reasoning_effort_for_model("deep"), "high");
  s.select_next_typeahead_candidate();
  ASSERT_EQ(selected(s), "plain");
  EXPECT_FALSE(s.cycle_model_effort(true)) << "no levels to step";
  s.dismiss_prompt_typeahead();
  EXPECT_TRUE(s.model_effort_choices.empty()) << "picker choices end with the picker";
}

TEST(ModelLabels, CandidateAndActiveModel) {
  AppState s = fresh();
  s.model_effort_choices["deep"] = "high";
  const PromptTypeaheadCandidate deep{span_reference(types::ReferenceKind::Model, "deep")};
  const PromptTypeaheadCandidate plain{span_reference(types::ReferenceKind::Model, "plain")};
  const PromptTypeaheadCandidate group{span_reference(types::ReferenceKind::ModelGroup, "deep")};
  struct CandidateRow {
    const PromptTypeaheadCandidate* candidate;
    std::string label;
  };
  const PromptTypeaheadCandidate file = PromptTypeaheadCandidate::file("src/deep.txt");
  const PromptTypeaheadCandidate value = PromptTypeaheadCandidate::value("deep");
  const CandidateRow candidates[] = {
      {&deep, "@model:deep(high)"},
      {&plain, "@model:plain"},     // no effort chosen for it
      {&group, "modelgroup:deep"},  // a group is no model, whatever its name
      {&file, "src/deep.txt"},
      {&value, "deep"},             // the model picker's own rows keep their label
  };
  for (const auto& row : candidates) EXPECT_EQ(s.model_candidate_label(*row.candidate), row.label) << row.label;

  struct ActiveRow {
    std::string active;
    std::optional<std::string> map_label;
    std::optional<std::string> effort;
    std::optional<std::string> label;
  };
  const ActiveRow actives[] = {
      {"", "Deep", "high", std::nullopt},
      {"deep", std::nullopt, std::nullopt, "deep"},
      {"deep", std::nullopt, "low", "deep(low)"},
      {"deep", "acme/Deep", "high", "acme/Deep(high)"},
      {"deep", "", "high", "deep(high)"},  // a blank label falls back to the name
  };
  for (const auto& row : actives) {
    AppState a = fresh();
    a.active_model = row.active;
    a.active_reasoning_effort = row.effort;
    if (row.map_label) a.model_labels[row.active] = *row.map_label;
    EXPECT_EQ(a.active_model_label(), row.label) << row.active << " " << row.map_label.value_or("-");
  }
}

TEST(ModelLabels, AcceptedModelReferenceCarriesTheChosenEffort) {
  AppState s = fresh();
  core::AvailableModelEntry deep{.name = "deep"};
  deep.reasoning.v = core::WireModelReasoningCapability::Effort{"levels", false, {"low", "medium", "high"}, std::nullopt};
  s.available_models = {deep, core::AvailableModelEntry{.name = "other"}};
  type(s, "@model:dee");
  ASSERT_EQ(s.prompt_typeahead, TypeaheadKind::Reference);
  ASSERT_EQ(selected(s), "model:deep");
  const auto* candidate = s.selected_typeahead_candidate();
  EXPECT_EQ(typeahead_insertion_text(s, *candidate), "@model:deep ") << "no effort chosen yet";
  ASSERT_TRUE(s.cycle_model_effort(true));  // from the default "medium"
  EXPECT_EQ(typeahead_insertion_text(s, *s.selected_typeahead_candidate()), "@model:deep(high) ");

  const auto models = s.build_models_by_name();
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models.at("deep"), &s.available_models[0]);
}

}  // namespace
}  // namespace ow::cli::tui
