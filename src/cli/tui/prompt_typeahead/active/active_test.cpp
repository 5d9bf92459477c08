#include "cli/tui/prompt_typeahead/active/active.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/tui/prompt_typeahead/active/span.hpp"

namespace ow::cli::tui::prompt_typeahead {
namespace {

using active::ActivePromptTypeahead;
using types::PromptTypeaheadCandidate;

const slash_commands::SlashCommandSpec& row(std::string_view name) {
  const auto table = slash_commands::slash_command_table();
  const auto it = std::ranges::find(table, name, &slash_commands::SlashCommandSpec::name);
  EXPECT_NE(it, table.end()) << name;
  return *it;
}

std::vector<PromptTypeaheadCandidate> values(std::initializer_list<std::string_view> texts) {
  std::vector<PromptTypeaheadCandidate> out;
  for (const auto t : texts) out.push_back(PromptTypeaheadCandidate::value(std::string(t)));
  return out;
}

std::vector<std::size_t> shown(const FuzzyPickList& list) {
  std::vector<std::size_t> out;
  for (const auto& m : list.matches()) out.push_back(m.item_index);
  return out;
}

TEST(ActiveTypeahead, SlashQueryFindsACommandByItsAlias) {
  std::vector<PromptTypeaheadCandidate> candidates = {PromptTypeaheadCandidate::slash(row("/model")),
                                                      PromptTypeaheadCandidate::slash(row("/permissions"))};
  ASSERT_EQ(candidates[1].match_text(), "/permissions /permission");
  auto t = ActivePromptTypeahead::make(parse::PromptTypeaheadKind::SlashCommand, {}, "/perm", "perm",
                                       std::move(candidates), "No slash commands");
  t.palette.refilter();
  EXPECT_EQ(shown(t.palette), (std::vector<std::size_t>{1}));
  // The ranges are of the label only, never of the alias behind it.
  for (const auto& r : t.palette.matches()[0].ranges) EXPECT_LE(r.end, 12u);
  EXPECT_EQ(t.selected_candidate_index(), 1u);
}

TEST(ActiveTypeahead, InformationalRowsAreNeverSelected) {
  auto items = values({"alpha", "beta"});
  items.push_back(PromptTypeaheadCandidate::info("! openai discovery failed: timeout"));
  auto t = ActivePromptTypeahead::make(parse::PromptTypeaheadKind::Model, {}, "", "", std::move(items), "No models");
  t.palette.refilter();
  ASSERT_EQ(t.palette.selected(), 0u);
  EXPECT_TRUE(t.select_candidate(2));
  EXPECT_EQ(t.palette.selected(), 0u);
  EXPECT_FALSE(t.select_candidate(1));
  EXPECT_EQ(t.selected_candidate_index(), 1u);
  EXPECT_TRUE(t.select_candidate(9));  // out of range: no row shows it
  EXPECT_EQ(t.selected_candidate_index(), 1u);
  // Moving onto the informational row: it is selected as a row but offers no candidate.
  t.select_next();
  EXPECT_TRUE(t.selected_is_informational());
  EXPECT_EQ(t.selected_candidate(), nullptr);
  EXPECT_EQ(t.selected_candidate_index(), std::nullopt);
}

TEST(ActiveTypeahead, PreviousSelectionSurvivesARebuild) {
  auto t = ActivePromptTypeahead::make(parse::PromptTypeaheadKind::Facet, {}, "", "", values({"a", "b", "c"}),
                                       "No facets", 2);
  t.palette.refilter();
  EXPECT_FALSE(t.select_candidate(2));
  EXPECT_EQ(t.palette.selected(), 2u);
  EXPECT_EQ(t.candidate_match_texts(), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(PickList, RefilterRanksAndSelectsTheFirst) {
  FuzzyPickList list(values({"xmodel", "model", "other", "mod"}), "mod");
  list.refilter();
  ASSERT_EQ(list.matches().size(), 3u);
  EXPECT_EQ(list.matches()[0].item_index, 1u);  // the word start beats the inner hit
  EXPECT_EQ(list.selected(), 0u);
  list.set_query("");
  list.refilter();
  EXPECT_EQ(shown(list), (std::vector<std::size_t>{0, 1, 2, 3}));
  for (const auto& m : list.matches()) EXPECT_EQ(m.score, 0u);
  list.set_query("zzz");
  list.refilter();
  EXPECT_TRUE(list.matches().empty());
  EXPECT_EQ(list.selected(), std::nullopt);
  list.select_next();
  EXPECT_EQ(list.selected(), std::nullopt);
  list.select_previous();
  EXPECT_EQ(list.selected(), std::nullopt);
}

TEST(PickList, MovesWrap) {
  FuzzyPickList list(values({"a", "b", "c"}), "");
  list.refilter();
  list.select_previous();
  EXPECT_EQ(list.selected(), 2u);
  list.select_next();
  EXPECT_EQ(list.selected(), 0u);
  list.select_row(7);
  EXPECT_EQ(list.selected(), std::nullopt);
  list.select_next();
  EXPECT_EQ(list.selected(), 0u);
}

TEST(PickList, ReplaceMatchesKeepsTheSelectedItem) {
  FuzzyPickList list(values({"a", "b", "c", "d"}), "");
  list.refilter();
  ASSERT_FALSE(list.select_item(2));
  list.replace_matches({{{}, 3, 5}, {{}, 2, 4}});
  EXPECT_EQ(list.selected(), 1u);
  EXPECT_EQ(list.selected_item_index(), 2u);
  list.replace_matches({{{}, 0, 1}, {{}, 1, 1}});
  EXPECT_EQ(list.selected(), 0u);
  // Items the list does not have (a result for another list) are left out.
  list.replace_matches({{{}, 40, 1}});
  EXPECT_TRUE(list.matches().empty());
  EXPECT_EQ(list.selected(), std::nullopt);
  EXPECT_EQ(list.selected_item(), nullptr);
}

TEST(PickList, EqualScoresFollowItemOrder) {
  std::vector<TypeaheadMatch> m = {{{}, 4, 5}, {{}, 2, 9}, {{}, 7, 9}};
  rank_matches(m);
  EXPECT_EQ(m[0].item_index, 2u);
  EXPECT_EQ(m[1].item_index, 7u);
  EXPECT_EQ(m[2].item_index, 4u);
}

TEST(PickList, BackgroundMatchAgreesWithTheKeystrokeFilter) {
  std::vector<PromptTypeaheadCandidate> items = {PromptTypeaheadCandidate::slash(row("/permissions")),
                                                 PromptTypeaheadCandidate::file("src/main.cpp"),
                                                 PromptTypeaheadCandidate::file("docs/summary.md"),
                                                 PromptTypeaheadCandidate::file("README.md")};
  for (const std::string_view query : {"", "  ", "sm", "perm", "m d", "zz"}) {
    FuzzyPickList list(items, std::string(query));
    list.refilter();
    const auto result = typeahead_match_task({std::string(query), list.shared_items(), 41});
    EXPECT_EQ(result.generation, 41u);
    EXPECT_EQ(result.matches, list.matches()) << '"' << query << '"';
  }
  EXPECT_TRUE(typeahead_match_task({"a", nullptr, 3}).matches.empty());
}

TEST(TypeaheadText, BrowseSplit) {
  struct Row {
    std::string_view query;
    std::optional<span::BrowseSplit> split;
  };
  const Row rows[] = {
      {"~", span::BrowseSplit{"~/", ""}},
      {"./src/ma", span::BrowseSplit{"./src/", "ma"}},
      {"..", span::BrowseSplit{"../", ""}},
      {"/etc/ho", span::BrowseSplit{"/etc/", "ho"}},
      {"~/", span::BrowseSplit{"~/", ""}},
      {"src", std::nullopt},
      {"src/ma", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(span::browse_split(r.query), r.split) << r.query;
}

TEST(TypeaheadText, ReferenceInsertion) {
  struct Row {
    std::string_view directory, name, insertion;
  };
  const Row rows[] = {
      {"docs/", "my notes.md", "@\"docs/my notes.md\" "},
      {"docs/", "notes.md", "@docs/notes.md "},
      {"./", "lib/", "@./lib/"},
      {"./", "my lib/", "@\"./my lib/\""},
      {"", "say \"hi\"\\.txt", "@\"say \\\"hi\\\"\\\\.txt\" "},
  };
  for (const Row& r : rows) EXPECT_EQ(span::reference_insertion(r.directory, r.name), r.insertion) << r.name;
}

TEST(TypeaheadText, LabelsAndHints) {
  EXPECT_EQ(span::slash_alias_hint(row("/permissions")), "also /permission");
  EXPECT_EQ(span::reference_entry(types::ReferenceKind::ModelGroup, "fast").label, "modelgroup:fast");
  const auto model = PromptTypeaheadCandidate{span::reference_entry(types::ReferenceKind::Model, "tiny")};
  EXPECT_EQ(span::reference_model_name(model), "tiny");
  EXPECT_EQ(span::reference_model_name(PromptTypeaheadCandidate{span::reference_entry(types::ReferenceKind::Skill, "x")}),
            std::nullopt);

  struct JobRow {
    core::JobKind kind;
    std::string handle, label;
  };
  const JobRow jobs[] = {
      {core::KnownJobKind::Shell, "abc", "shell abc (abc)"},
      {core::KnownJobKind::Subagent, "0123456789", "subagent 0123456789 (01234567)"},
      {core::KnownJobKind::Service, "1234567\u00e99", "job 1234567\u00e99 (1234567\u00e99)"},  // byte 8 inside é
      {core::KnownJobKind::Shell, "a\x1b[2Jb", "shell a\uFFFD[2Jb (a\uFFFD[2Jb)"},
  };
  for (const JobRow& j : jobs) {
    core::JobSnapshot job;
    job.kind = j.kind;
    job.handle = j.handle;
    const auto c = span::job_candidate_label(job);
    EXPECT_EQ(c.label, j.label);
    EXPECT_EQ(c.handle, j.handle);
  }
  core::TodoSnapshot todo;
  todo.id = 7;
  todo.title = "ship\x07 it";
  EXPECT_EQ(span::todo_candidate_label(todo), (types::TodoCandidate{"#7 ship\uFFFD it", 7}));
}

}  // namespace
}  // namespace ow::cli::tui::prompt_typeahead
