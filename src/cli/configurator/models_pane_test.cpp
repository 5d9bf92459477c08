#include "cli/configurator/models_pane.hpp"

#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "cli/configurator/probe.hpp"
#include "cli/configurator/runner.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/window.hpp"
#include "config/loader/effective/minimize.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using K = FormFieldKind;

constexpr std::string_view kProviders =
    "providers:\n"
    "  acme: {kind: {type: custom_open_ai_responses}, protocol: openai_responses, url: \"https://a.test/v1\","
    " auth: {type: static_key, key: sk-a}}\n"
    "  ds: {kind: {type: catalog, name: deepseek}, auth: {type: static_key, key: sk-d}}\n";

std::string yaml(std::string_view rest) { return std::string(kProviders) + std::string(rest); }

struct ModelsPane : ::testing::Test {
  base::TempDir dir;
  ConfiguratorState state{ConfiguratorDraft::make(config::AuthoredConfig{}), dir.path() / "config.yaml", dir.path()};
  EventContext context;
  void SetUp() override {
    state.selected = static_cast<std::size_t>(PaneKind::models);
    state.pane_focus = true;
  }
  void load(std::string_view text) {
    state.draft = ConfiguratorDraft::make(testing::layer_from_yaml(text));
    state.models.selection = 0;
  }
  std::vector<ModelEntry> entries() const { return model_list_entries(state.draft.authored, state.draft.validation); }
  ConfiguratorAction send(const tk::KeyEvent& k) { return handle_terminal_event(state, tk::Event{k}, context); }
  void key(tk::KeyCodeKind kind) { send(testing::press(kind)); }
  void ch(char32_t c) { send(testing::press(tk::KeyCode::character(c))); }
  void type(std::string_view text) {
    for (char c : text) ch(static_cast<char32_t>(c));
  }
  void save_chord() { send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl)); }
  void select(std::string_view name) {
    const auto all = entries();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name == name) state.models.selection = i;
  }
  std::string status() const { return state.status ? state.status->text : ""; }
  const config::AuthoredModelOverride* entry(std::string_view name) const {
    const auto it = state.draft.authored.models.find(name);
    return it == state.draft.authored.models.end() ? nullptr : &it->second;
  }
  // Moves the form's cursor to a field.
  void focus(K kind) {
    AuthorForm& form = *state.models.dialog->form;
    for (std::size_t i = 0; i < form.fields.size(); ++i)
      if (form.fields[i].kind == kind) form.cursor = i;
  }
  std::string minimal_yaml() const { return *config::authored_config_to_minimal_yaml(state.draft.authored); }
};

TEST_F(ModelsPane, EntriesAndRows) {
  load(yaml("models:\n"
            "  acme/one: {provider: acme, provider_name: one, class: full, context_window: 100000}\n"
            "  acme/off: {provider: acme, provider_name: off, class: mini, enabled: false}\n"
            "  ds/deepseek-v4-pro: {cache_warming_interval_secs: 600}\n"
            "  ds/deepseek-flash: {enabled: false}\n"));
  const auto all = entries();
  const auto find = [&](std::string_view name) -> const ModelEntry* {
    for (const ModelEntry& e : all)
      if (e.name == name) return &e;
    return nullptr;
  };
  ASSERT_NE(find("acme/one"), nullptr);
  EXPECT_EQ(find("acme/one")->source, "authored");
  EXPECT_EQ(find("ds/deepseek-v4-pro")->source, "catalog + authored");
  EXPECT_EQ(find("ds/deepseek-v4-flash")->source, "catalog");
  const ModelEntry* off = find("acme/off");
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->class_, "mini");
  EXPECT_EQ(off->variant, "inherited");
  const ModelEntry* flash = find("ds/deepseek-flash");
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->provider, "ds");
  EXPECT_EQ(flash->source, "catalog + authored");
  EXPECT_FALSE(flash->enabled);
  // The disabled entries come last, in authored order.
  EXPECT_EQ(all[all.size() - 2].name, "acme/off");
  EXPECT_EQ(all.back().name, "ds/deepseek-flash");

  const auto groups = model_groups_of(all, std::nullopt);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].provider, "ds");
  std::vector<std::string> labels;
  for (const auto& group : groups)
    for (const ModelRow& row : group.rows) labels.push_back(row.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"ds/deepseek-v4-pro [+]", "ds/deepseek-v4-flash", "ds/deepseek-flash [+]",
                                              "acme/one [C]", "acme/off [C]"}));
  state.models.selection = 999;
  EXPECT_EQ(selected_model(state)->name, "acme/off");
}

TEST_F(ModelsPane, PressOnARowSelectsIt) {
  load(yaml("models:\n  acme/one: {provider: acme, provider_name: one, class: full}\n"));
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  context.frame = tk::Rect{0, 0, 140, 44};
  tk::Buffer buffer(context.frame);
  render_configurator_frame(buffer, state, theme);
  // The row's cell: where its label starts on the screen.
  std::uint16_t y = 0;
  std::uint16_t x = 0;
  for (std::uint16_t row = 0; row < 44; ++row) {
    std::string text;
    std::vector<std::uint16_t> columns;
    for (std::uint16_t col = 0; col < 140; ++col) {
      columns.resize(text.size() + 1, col);
      text += buffer.at(col, row).symbol.view();
    }
    if (const auto at = text.find("acme/one [C]"); at != std::string::npos) {
      y = row;
      x = columns[std::min(at, columns.size() - 1)];
    }
  }
  const std::string screen = tk::testing::to_snapshot(buffer);
  ASSERT_NE(y, 0) << screen;
  handle_terminal_event(state, tk::Event{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left, x, y}}, context);
  EXPECT_EQ(selected_model(state)->name, "acme/one");
  // A press on the provider line selects nothing.
  handle_terminal_event(state, tk::Event{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left, x,
                                                        static_cast<std::uint16_t>(y - 1)}},
                        context);
  EXPECT_EQ(selected_model(state)->name, "acme/one");
}

TEST(ModelPaneTexts, ModelRelatedKeys) {
  const std::pair<std::string_view, bool> keys[] = {
      {"default_model", true}, {"defaults", false}, {"defaults.full", true}, {"Models", false}, {"models.x", true}};
  for (const auto& [key, related] : keys) EXPECT_EQ(is_model_related_key(key), related) << key;
}

TEST(ModelReferences, NamesAndPruneOffer) {
  const config::AuthoredConfig layer = testing::layer_from_yaml(yaml(
      "models:\n"
      "  acme/x: {provider: acme, provider_name: x, class: full}\n"
      "  acme/y: {provider: acme, provider_name: y, class: mini}\n"
      "modelgroups:\n"
      "  effortful: [\"x(high)\", acme/y]\n"
      "  solo: [acme/x]\n"
      "  outer: [\"mg:solo\"]\n"
      "  outermost: [\"@modelgroup:outer\"]\n"
      "  keep: [\"mg:solo\", acme/y]\n"
      "  ostrawind:default_model_full: acme/x\n"));
  const config::EffectiveConfig effective = compute_draft_validation(layer, {}).effective;
  EXPECT_EQ(model_reference_names(layer, effective, "acme/x"), (std::set<std::string>{"acme/x", "x"}));
  const auto offer = prune_entries_for_model(layer, effective, "acme/x");
  std::vector<std::string> lines;
  for (const PruneEntry& entry : offer) lines.push_back(prune_entry_line(entry));
  EXPECT_EQ(lines, (std::vector<std::string>{"effortful: remove x(high)", "solo: removed entirely (acme/x)",
                                             "outer: removed entirely (mg:solo)",
                                             "outermost: removed entirely (@modelgroup:outer)", "keep: remove mg:solo"}));

  config::AuthoredModelGroups groups = layer.modelgroups;
  apply_prune_entries(groups, offer);
  std::vector<std::string> left;
  for (const auto& [name, value] : groups) left.push_back(name.as_str());
  EXPECT_EQ(left, (std::vector<std::string>{"effortful", "keep", "ostrawind:default_model_full"}));
  // One member left is still a list.
  const auto keep = groups.find(*core::ModelGroupName::make("keep"));
  EXPECT_EQ(keep->second.v, (std::variant<std::string, std::vector<std::string>>{std::vector<std::string>{"acme/y"}}));

  // An empty group is never reported as removed entirely.
  config::AuthoredModelGroups empty;
  empty.insert_or_assign(*core::ModelGroupName::make("empty"), config::ModelGroupValue{std::vector<std::string>{}});
  EXPECT_TRUE(prune_entries(empty, {"x"}).empty());

  // A wire identifier that is another model's name does not leave with this model.
  const config::AuthoredConfig shadow = testing::layer_from_yaml(yaml(
      "models:\n"
      "  acme/x: {provider: acme, provider_name: x, class: full}\n"
      "  x: {provider: acme, provider_name: other, class: mini}\n"));
  EXPECT_EQ(model_reference_names(shadow, compute_draft_validation(shadow, {}).effective, "acme/x"),
            (std::set<std::string>{"acme/x"}));
}

TEST(ModelEdits, EnableDisableAndDelete) {
  config::AuthoredConfig layer = testing::layer_from_yaml(yaml(
      "models:\n"
      "  acme/x: {provider: acme, provider_name: x, class: full}\n"
      "  ds/deepseek-flash: {enabled: false}\n"
      "  ds/deepseek-v4-flash: {enabled: false, context_window: 500000}\n"
      "modelgroups:\n"
      "  ostrawind:default_model_mini: \"x(low)\"\n"
      "  mine: [acme/x]\n"));
  const config::EffectiveConfig effective = compute_draft_validation(layer, {}).effective;
  set_model_enabled(layer, effective, "ds/deepseek-flash", true);
  EXPECT_FALSE(layer.models.contains("ds/deepseek-flash"));
  set_model_enabled(layer, effective, "ds/deepseek-v4-flash", true);
  EXPECT_EQ(layer.models.find("ds/deepseek-v4-flash")->second.enabled, std::nullopt);
  EXPECT_EQ(layer.models.find("ds/deepseek-v4-flash")->second.context_window, std::optional<std::uint32_t>(500000));

  set_model_enabled(layer, effective, "acme/x", false);
  EXPECT_EQ(layer.models.find("acme/x")->second.enabled, std::optional<bool>(false));
  // The reserved tier group naming it goes; the user group waits for the prune offer.
  EXPECT_FALSE(layer.modelgroups.contains(*core::ModelGroupName::make("ostrawind:default_model_mini")));
  EXPECT_TRUE(layer.modelgroups.contains(*core::ModelGroupName::make("mine")));

  EXPECT_TRUE(delete_model(layer, effective, "acme/x"));
  EXPECT_FALSE(layer.models.contains("acme/x"));
  EXPECT_FALSE(delete_model(layer, effective, "acme/x"));
}

TEST_F(ModelsPane, ToggleMovesTheModelAndBack) {
  load(yaml("models:\n  acme/one: {provider: acme, provider_name: one, class: full}\n"));
  select("ds/deepseek-v4-pro");
  ch(U'U');
  ASSERT_NE(entry("ds/deepseek-v4-pro"), nullptr);
  EXPECT_EQ(entry("ds/deepseek-v4-pro")->enabled, std::optional<bool>(false));
  EXPECT_EQ(entries().back().name, "ds/deepseek-v4-pro");
  EXPECT_EQ(selected_model(state)->name, "ds/deepseek-v4-pro");
  EXPECT_FALSE(state.prune_dialog);
  ch(U'U');
  EXPECT_EQ(entry("ds/deepseek-v4-pro"), nullptr);
  EXPECT_TRUE(state.draft.edited);
}

TEST_F(ModelsPane, DeleteOffersThePrune) {
  load(yaml("models:\n"
            "  acme/one: {provider: acme, provider_name: one, class: full, context_window: 100000}\n"
            "  acme/two: {provider: acme, provider_name: two, class: full, context_window: 100000}\n"
            "modelgroups:\n"
            "  ostrawind:default_model_full: ds/deepseek-v4-pro\n"
            "  solo: [acme/one]\n"
            "  mixed: [acme/one, acme/two]\n"
            "  outer: [\"mg:solo\"]\n"));
  select("ds/deepseek-v4-pro");
  ch(U'X');  // a catalog model cannot be deleted
  EXPECT_FALSE(state.models.delete_confirmation);
  select("acme/one");
  ch(U'X');
  ASSERT_TRUE(state.models.delete_confirmation);
  EXPECT_TRUE(has_open_overlay(state));
  key(tk::KeyCodeKind::Enter);  // Cancel is focused first
  EXPECT_NE(entry("acme/one"), nullptr);
  ch(U'X');
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(entry("acme/one"), nullptr);
  EXPECT_EQ(status(), "Deleted model acme/one.");
  ASSERT_TRUE(state.prune_dialog);
  EXPECT_EQ(state.prune_dialog->entries.size(), 3u);
  key(tk::KeyCodeKind::Right);
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(status(), "Pruned unavailable members from model groups.");
  std::vector<std::string> left;
  for (const auto& [name, value] : state.draft.authored.modelgroups) left.push_back(name.as_str());
  EXPECT_EQ(left, (std::vector<std::string>{"ostrawind:default_model_full", "mixed"}));
  EXPECT_TRUE(state.draft.error_texts().empty());
}

TEST_F(ModelsPane, AddCustomModelThroughThePicker) {
  load(std::string(kProviders));
  state.workers->probe_statuses["acme"] = ProbeStatus{ProbeStatus::Kind::succeeded, {"first", "second"}, {}};
  ch(U'N');
  ASSERT_TRUE(state.models.dialog);
  key(tk::KeyCodeKind::Enter);   // acme
  key(tk::KeyCodeKind::Enter);   // the empty fresh identifier
  EXPECT_EQ(status(), "Enter or choose a model id first.");
  EXPECT_FALSE(state.models.dialog->form);
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Down);
  key(tk::KeyCodeKind::Enter);   // "second"
  ASSERT_TRUE(state.models.dialog->form);
  EXPECT_EQ(field_text(*state.models.dialog->form, K::name), "acme/second");

  focus(K::context_window);
  type("200000");
  focus(K::levels);
  for (int i = 0; i < 20; ++i) key(tk::KeyCodeKind::Backspace);
  type("low, , high");
  focus(K::default_level);
  key(tk::KeyCodeKind::Enter);   // the option picker, on "Current (medium)" below the levels
  ASSERT_TRUE(state.models.option_picker);
  EXPECT_EQ(state.models.option_picker->title, "Select Default Level");
  EXPECT_EQ(state.models.option_picker->options[state.models.option_picker->cursor].value, "medium");
  key(tk::KeyCodeKind::Up);
  key(tk::KeyCodeKind::Enter);   // high
  EXPECT_EQ(field_text(*state.models.dialog->form, K::default_level), "high");
  save_chord();
  EXPECT_EQ(status(), "Saved custom model.");
  EXPECT_FALSE(state.models.dialog);
  const auto* saved = entry("acme/second");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->context_window, std::optional<std::uint32_t>(200000));
  EXPECT_EQ(saved->provider, std::optional<std::string>("acme"));
  EXPECT_EQ(saved->provider_name, std::optional<std::string>("second"));
  ASSERT_TRUE(saved->reasoning);
  const auto* effort = std::get_if<config::AuthoredReasoningFragment::Effort>(&saved->reasoning->v);
  ASSERT_NE(effort, nullptr);
  EXPECT_EQ(effort->levels, (std::optional<std::vector<std::string>>{{"low", "high"}}));
  for (const std::string& error : state.draft.error_texts()) EXPECT_FALSE(error.starts_with("models.acme/second")) << error;
  EXPECT_EQ(selected_model(state)->name, "acme/second");
}

TEST_F(ModelsPane, PickerKeys) {
  load(std::string(kProviders));
  ch(U'N');
  ModelDialog& dialog = *state.models.dialog;
  // With no provider matching, Enter and Ctrl+S choose nothing, and the dialog keeps them.
  type("zzz");
  EXPECT_TRUE(filtered_dialog_providers(dialog).empty());
  EXPECT_NE(send(testing::press(tk::KeyCode::character(U's'), tk::KeyModifiers::kCtrl)), ConfiguratorAction::save);
  key(tk::KeyCodeKind::Enter);
  EXPECT_FALSE(dialog.models_focus);
  for (int i = 0; i < 3; ++i) key(tk::KeyCodeKind::Backspace);
  type("D");
  EXPECT_EQ(dialog.filter, "D");
  ch(U'\x7f');  // DEL changes nothing
  ch(U'\u0085');
  EXPECT_EQ(dialog.filter, "D");
  key(tk::KeyCodeKind::Backspace);
  key(tk::KeyCodeKind::Tab);
  EXPECT_TRUE(dialog.models_focus);
  type("fresh");
  EXPECT_EQ(dialog.fresh_id.text(), "fresh");
  key(tk::KeyCodeKind::BackTab);
  EXPECT_FALSE(dialog.models_focus);
  key(tk::KeyCodeKind::Esc);
  EXPECT_FALSE(state.models.dialog);
  EXPECT_EQ(status(), "Cancelled add model.");
}

TEST_F(ModelsPane, BatchSizeFollowsTheContextWindowUntilTouched) {
  load(std::string(kProviders));
  ch(U'N');
  key(tk::KeyCodeKind::Enter);
  type("m1");
  key(tk::KeyCodeKind::Enter);
  AuthorForm& form = *state.models.dialog->form;
  set_form_field_value(*find_field(form, K::max_tool_batch_size), "3");
  focus(K::context_window);
  type("1");
  EXPECT_EQ(field_text(form, K::max_tool_batch_size), "8");
  focus(K::max_tool_batch_size);
  type("2");
  focus(K::context_window);
  type("0");
  EXPECT_EQ(field_text(form, K::max_tool_batch_size), "82");
}

TEST_F(ModelsPane, CatalogOverrideStoresOnlyTheChangeAndReverts) {
  load(std::string(kProviders));
  select("ds/deepseek-v4-pro");
  ch(U'E');
  ASSERT_TRUE(state.models.dialog && state.models.dialog->form);
  EXPECT_FALSE(state.models.dialog->form->revert_offered);
  save_chord();  // nothing changed: no entry
  EXPECT_EQ(status(), "Saved custom model.");
  EXPECT_EQ(entry("ds/deepseek-v4-pro"), nullptr);

  ch(U'E');
  focus(K::cache_warming_interval);
  type("900");
  save_chord();
  ASSERT_NE(entry("ds/deepseek-v4-pro"), nullptr);
  config::AuthoredModelOverride only;
  only.cache_warming_interval_secs = 900;
  EXPECT_EQ(*entry("ds/deepseek-v4-pro"), only);
  EXPECT_NE(minimal_yaml().find("cache_warming_interval_secs: 900"), std::string::npos);

  ch(U'E');
  ASSERT_TRUE(state.models.dialog->form->revert_offered);
  AuthorForm& form = *state.models.dialog->form;
  form.cursor = form.fields.size() + 1;
  key(tk::KeyCodeKind::Enter);
  EXPECT_EQ(status(), "Reverted model to catalog.");
  EXPECT_EQ(entry("ds/deepseek-v4-pro"), nullptr);
}

TEST_F(ModelsPane, FailedSaveKeepsTheForm) {
  load(std::string(kProviders));
  ch(U'N');
  key(tk::KeyCodeKind::Enter);
  type("m1");
  key(tk::KeyCodeKind::Enter);
  focus(K::compaction_threshold);
  type("1");
  save_chord();
  EXPECT_EQ(status(), "Compaction Threshold must be in (0.0, 1.0).");
  EXPECT_EQ(state.status->kind, StatusKind::error);
  ASSERT_TRUE(state.models.dialog && state.models.dialog->form);
  EXPECT_EQ(field_text(*state.models.dialog->form, K::compaction_threshold), "1");
  EXPECT_EQ(entry("acme/m1"), nullptr);
}

TEST_F(ModelsPane, RenameMovesTheEntry) {
  load(yaml("models:\n  acme/one: {provider: acme, provider_name: one, class: full}\n"
            "modelgroups:\n  mine: [acme/one]\n"));
  select("acme/one");
  ch(U'E');
  focus(K::name);
  for (int i = 0; i < 3; ++i) key(tk::KeyCodeKind::Backspace);
  type("uno");
  save_chord();
  EXPECT_EQ(status(), "Saved custom model.");
  EXPECT_EQ(entry("acme/one"), nullptr);
  ASSERT_NE(entry("acme/uno"), nullptr);
  const auto mine = state.draft.authored.modelgroups.find(*core::ModelGroupName::make("mine"));
  EXPECT_EQ(mine->second.members(), (std::vector<std::string_view>{"acme/uno"}));
}

TEST_F(ModelsPane, Frames) {
  const auto theme = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const std::filesystem::path snapshots = OW_SOURCE_DIR "/src/cli/configurator/testdata";
  const auto frame = [&](std::string_view name, std::uint16_t width = 140, std::uint16_t height = 44) {
    tk::Buffer buffer(tk::Rect{0, 0, width, height});
    render_configurator_frame(buffer, state, theme);
    EXPECT_TRUE(tk::testing::matches_snapshot(buffer, snapshots / (std::string(name) + ".snap"))) << name;
  };
  frame("models_empty");

  // A disabled custom model, an override marker, a default that is disabled too, and a
  // selection that names no row (the last row's details).
  load(yaml("models:\n"
            "  acme/one: {provider: acme, provider_name: one, class: full, context_window: 100000}\n"
            "  acme/off: {provider: acme, provider_name: off, class: mini, enabled: false}\n"
            "  ds/deepseek-v4-pro: {cache_warming_interval_secs: 600}\n"
            "  ds/deepseek-flash: {enabled: false}\n"
            "modelgroups:\n"
            "  ostrawind:default_model_nano: ds/deepseek-flash\n"));
  state.models.selection = 999;
  frame("models_markers_missing_selection");
  select("acme/off");
  frame("models_disabled_custom");

  // A discovered model: italic, " [C]", source "dynamic".
  config::ModelConfig found;
  found.name = "router/found";
  found.provider = "router";
  found.provider_name = "found";
  found.context_window = 128000;
  state.draft = ConfiguratorDraft::make(testing::layer_from_yaml(
      "providers:\n  router: {kind: {type: catalog, name: openrouter}, auth: {type: static_key, key: sk-r}}\n"));
  state.draft.dynamic_catalogs = {config::DiscoveredProviderCatalog::live(
      "router", {config::DiscoveredModel::make(found, {config::ModelClass::full}, {})})};
  state.draft.mark_edited();
  state.models.selection = 0;
  frame("models_dynamic");

  // The form's live annotations, wide enough for the whole compaction line.
  load(std::string(kProviders));
  ch(U'N');
  key(tk::KeyCodeKind::Enter);
  type("big");
  key(tk::KeyCodeKind::Enter);
  focus(K::context_window);
  type("200000");
  focus(K::max_output);
  type("64000");
  frame("models_form_recommended_limit", 200, 60);
  focus(K::max_output);
  for (int i = 0; i < 5; ++i) key(tk::KeyCodeKind::Backspace);
  frame("models_form_compaction_line", 200, 60);
  type("64000");
  focus(K::max_tokens);
  type("32000");
  frame("models_form_ceiling", 200, 60);
  focus(K::class_);
  key(tk::KeyCodeKind::Enter);
  frame("models_option_picker");
}

}  // namespace
}  // namespace ow::cli::configurator
