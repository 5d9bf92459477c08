#include "cli/configurator/model_groups_pane.hpp"

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "cli/configurator/runner.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/window.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;

const config::ModelGroupValue* group_group(const config::AuthoredConfig& layer, std::string_view name) {
  for (const auto& [key, value] : layer.modelgroups)
    if (key.as_str() == name) return &value;
  return nullptr;
}

std::string group_line_text(const tk::Line& line) {
  std::string out;
  for (const tk::Span& span : line.spans) out += span.content;
  return out;
}

struct ModelGroups : ::testing::Test {
  base::TempDir dir;
  ConfiguratorState state{ConfiguratorDraft::make(testing::responses_layer(testing::kReasoningModels)), dir.path() / "config.yaml",
                          dir.path()};
  EventContext context;
  void SetUp() override {
    state.selected = static_cast<std::size_t>(PaneKind::model_groups);
    state.pane_focus = true;
  }
  void load(std::string_view groups) {
    state.draft = ConfiguratorDraft::make(testing::responses_layer(std::string(testing::kReasoningModels) + std::string(groups)));
  }
  ConfiguratorAction send(const tk::KeyEvent& k) { return handle_terminal_event(state, tk::Event{k}, context); }
  void key(tk::KeyCodeKind kind, std::uint8_t modifiers = tk::KeyModifiers::kNone) { send(testing::press(tk::KeyCode{kind}, modifiers)); }
  void type(std::string_view text) {
    for (char c : text) send(testing::press(tk::KeyCode::character(static_cast<char32_t>(c))));
  }
  void create(std::string_view name) {
    type("N");
    ASSERT_TRUE(state.new_model_group_input);
    type(name);
    key(tk::KeyCodeKind::Enter);
  }
  // Add from the picker: the first choice that the filter leaves.
  void add(std::string_view filter) {
    ListEditSession& editor = *state.model_group_members_editor;
    editor.cursor = editor.entries.size();  // the add row
    key(tk::KeyCodeKind::Enter);
    ASSERT_TRUE(editor.entry_picker);
    type(filter);
    key(tk::KeyCodeKind::Enter);
  }
  std::string status() const { return state.status ? state.status->text : ""; }
};

TEST_F(ModelGroups, CreatingAGroupChecksItsName) {
  struct Row {
    std::string typed;
    std::string status;
    bool created;
  };
  const Row rows[] = {
      {"   ", "Group name must not be empty.", false},
      {"ostrawind:foo", "Reserved ostrawind: names are limited to the shipped groups; ostrawind:foo is not one of them", false},
      {"Fast Group", "Invalid group name: ", false},
      {"  fast  ", "Created model group fast.", true},
      {"fast", "Model group fast already exists.", false},
      {"ostrawind:default_model_mini", "Created model group ostrawind:default_model_mini.", true},
  };
  for (const Row& row : rows) {
    state.model_group_members_editor.reset();
    const std::size_t before = state.draft.authored.modelgroups.size();
    create(row.typed);
    EXPECT_EQ(status().substr(0, row.status.size()), row.status) << row.typed;
    EXPECT_EQ(state.draft.authored.modelgroups.size(), before + (row.created ? 1 : 0)) << row.typed;
    EXPECT_EQ(state.model_group_members_editor.has_value(), row.created) << row.typed;
    EXPECT_FALSE(state.new_model_group_input);
  }
  const config::ModelGroupValue* fast = group_group(state.draft.authored, "fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->v, (std::variant<std::string, std::vector<std::string>>{"@mg:" + std::string(config::kTierRootFull)}));
}

TEST_F(ModelGroups, MembersAreAddedReorderedAndKept) {
  create("fast");
  ASSERT_TRUE(state.model_group_members_editor);
  // The first member goes: the group then holds what is added.
  state.model_group_members_editor->cursor = 0;
  type("D");
  EXPECT_TRUE(state.model_group_members_editor->entries.empty());
  add("tiny");
  add("small");
  add("tiny");  // the same model twice is allowed
  EXPECT_EQ(state.model_group_members_editor->entries, (std::vector<std::string>{"tiny", "small", "tiny"}));
  state.model_group_members_editor->cursor = 1;
  state.model_group_members_editor->selected_index = 1;
  key(tk::KeyCodeKind::Up, tk::KeyModifiers::kAlt);
  EXPECT_EQ(state.model_group_members_editor->entries, (std::vector<std::string>{"small", "tiny", "tiny"}));
  send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl));
  EXPECT_EQ(status(), "Updated model group fast.");
  EXPECT_FALSE(state.model_group_members_editor);
  EXPECT_FALSE(state.model_groups_editor_focus);
  EXPECT_EQ(group_group(state.draft.authored, "fast")->v,
            (std::variant<std::string, std::vector<std::string>>{std::vector<std::string>{"small", "tiny", "tiny"}}));
}

TEST_F(ModelGroups, OneMemberIsStoredAsASingleSelector) {
  load("modelgroups:\n  fast: [tiny, small]\n");
  ASSERT_EQ(selected_model_group(state), std::optional<std::string>("fast"));
  type("E");
  ASSERT_TRUE(state.model_group_members_editor);
  state.model_group_members_editor->cursor = 1;
  type("D");
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Down);  // Keep
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(group_group(state.draft.authored, "fast")->v, (std::variant<std::string, std::vector<std::string>>{std::string("tiny")}));
}

TEST_F(ModelGroups, AnEffortModelAddsItsChosenEffort) {
  create("fast");
  add("deep");
  ASSERT_TRUE(state.effort_picker);
  EXPECT_EQ(state.effort_picker->group, std::optional<std::string>("fast"));
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(status(), "Added deep(high) to model group fast.");
  EXPECT_EQ(state.model_group_members_editor->entries.back(), "deep(high)");
  EXPECT_EQ(state.model_group_members_editor->selected_index, 1u);
}

TEST_F(ModelGroups, InvalidMembersKeepTheEditorOpen) {
  create("fast");
  ListEditSession& editor = *state.model_group_members_editor;
  editor.entries.push_back("@mg:Not Valid");
  send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl));
  EXPECT_EQ(status().rfind("Invalid member \"@mg:Not Valid\": invalid group reference: ", 0), 0u) << status();
  EXPECT_TRUE(state.model_group_members_editor);
  EXPECT_EQ(group_group(state.draft.authored, "fast")->v,
            (std::variant<std::string, std::vector<std::string>>{"@mg:" + std::string(config::kTierRootFull)}));

  // Esc with the picker open closes only the picker; the next rolls back.
  editor.entries.pop_back();
  editor.cursor = editor.entries.size();
  key(tk::KeyCodeKind::Enter);
  ASSERT_TRUE(editor.entry_picker);
  handle_terminal_event(state, tk::Event{tk::Paste{"open   ai\t x"}}, context);
  EXPECT_EQ(editor.entry_picker->filter, "open ai x");
  key(tk::KeyCodeKind::Esc);
  EXPECT_TRUE(state.model_group_members_editor);
  key(tk::KeyCodeKind::Esc);
  EXPECT_FALSE(state.model_group_members_editor);
  EXPECT_EQ(status(), "Rolled back model group members edit.");
}

TEST_F(ModelGroups, BuiltInGroupsAreOverriddenAndReset) {
  load("defaults: {full: tiny}\n");
  const auto entries = model_group_entries(state);
  const auto shipped = std::find_if(entries.begin(), entries.end(),
                                    [](const ModelGroupListEntry& e) { return e.origin == ModelGroupOrigin::builtin; });
  ASSERT_NE(shipped, entries.end());
  const std::string first = shipped->name;
  const auto position = [&] {
    const auto now = model_group_entries(state);
    return static_cast<std::size_t>(std::find_if(now.begin(), now.end(), [&](const auto& e) { return e.name == first; }) -
                                    now.begin());
  };
  state.model_groups_selection = position();
  type("E");
  ASSERT_TRUE(state.model_group_members_editor);
  state.model_group_members_editor->entries = {"tiny"};
  send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl));
  EXPECT_EQ(model_group_entries(state)[position()], (ModelGroupListEntry{first, ModelGroupOrigin::overridden}));

  // An empty list removes the override: the built-in shows again.
  type("E");
  state.model_group_members_editor->entries.clear();
  send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl));
  EXPECT_EQ(status(), "Removed authored model group " + first + ".");
  EXPECT_EQ(model_group_entries(state)[position()], (ModelGroupListEntry{first, ModelGroupOrigin::builtin}));

  // X resets an override and deletes nothing built in.
  type("E");
  state.model_group_members_editor->entries = {"small"};
  send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl));
  type("X");
  EXPECT_EQ(status(), "Removed model group " + first + " (save to persist).");
  const std::size_t groups = state.draft.authored.modelgroups.size();
  type("X");
  EXPECT_EQ(state.draft.authored.modelgroups.size(), groups);
}

TEST_F(ModelGroups, DeletingTheLastGroupSelectsTheNewLast) {
  load("modelgroups:\n  a: tiny\n  b: small\n");
  const std::size_t count = model_group_entries(state).size();
  state.model_groups_selection = count - 1;
  ASSERT_EQ(selected_model_group(state), std::optional<std::string>("b"));
  EXPECT_TRUE(delete_model_group(state));
  EXPECT_EQ(state.model_groups_selection, count - 2);
  EXPECT_EQ(selected_model_group(state), std::optional<std::string>("a"));
}

TEST_F(ModelGroups, TheTreeExpandsReferencesAndStopsAtCyclesAndDepth) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const auto tree = [&](std::string_view name) {
    std::vector<tk::Line> lines;
    std::vector<std::string> stack;
    render_model_group_tree(*model_group_members(state, name), 2, theme, 60, stack,
                            [&](std::string_view n) { return model_group_members(state, n); }, lines);
    std::vector<std::string> out;
    for (const tk::Line& line : lines) out.push_back(group_line_text(line));
    return out;
  };
  load("modelgroups:\n  self: \"@mg:self\"\n  mixed: [tiny, \"@mg:nowhere\", \"@mg:self\"]\n");
  EXPECT_EQ(tree("self"), (std::vector<std::string>{"  @mg:self (unrolled)", "    @mg:self (cycle)"}));
  EXPECT_EQ(tree("mixed"), (std::vector<std::string>{"  tiny", "  @mg:nowhere", "  @mg:self (unrolled)",
                                                     "    @mg:self (cycle)"}));

  std::string chain = "modelgroups:\n";
  for (int i = 0; i < 20; ++i)
    chain += "  g" + std::to_string(i) + ": " + (i == 19 ? std::string("tiny") : "\"@mg:g" + std::to_string(i + 1) + "\"") + "\n";
  load(chain);
  const auto lines = tree("g0");
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[15], std::string(32, ' ') + "@mg:g16 (unrolled)");
  EXPECT_EQ(lines[16], std::string(34, ' ') + "@mg:g17 (unrolled)");
}

TEST_F(ModelGroups, Frames) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const std::filesystem::path snapshots = OW_SOURCE_DIR "/src/cli/configurator/testdata";
  const auto frame = [&](std::string_view name) {
    tk::Buffer buffer(tk::Rect{0, 0, 140, 44});
    render_configurator_frame(buffer, state, theme);
    EXPECT_TRUE(tk::testing::matches_snapshot(buffer, snapshots / (std::string(name) + ".snap"))) << name;
  };
  load("modelgroups:\n  self: \"@mg:self\"\n  fast: [tiny, \"@mg:self\"]\n");
  state.model_groups_selection = model_group_entries(state).size() - 2;
  frame("model_groups_tree");
  type("N");
  type("new-group");
  frame("model_groups_new_input");
  key(tk::KeyCodeKind::Esc);
  type("E");
  frame("model_groups_members_editor");
}

}  // namespace
}  // namespace ow::cli::configurator
