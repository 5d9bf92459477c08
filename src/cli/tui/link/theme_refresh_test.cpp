// The theme loads behind the picker and the theme command, against an in-memory source of
// theme files: the preview latch keeps one load at a time and only the newest request waiting,
// a stale or failed preview leaves the screen alone, the pre-preview theme survives several
// previews and goes with an apply, and discovery lists the user's invalid file too.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cli/tui/link/testing/link_testing.hpp"

namespace ow::cli::tui {
namespace {

using testing::Link;
using tui_theme::loader::BuiltinThemeText;
using tui_theme::loader::UserThemeText;
namespace fs = std::filesystem;

std::string theme_text(std::string_view dark_body_hex) {
  return "version: 1\ntitle: T\ndark: {body: {fg: {rgb: \"" + std::string(dark_body_hex) +
         "\"}}, app_background: {bg: {rgb: \"#000000\"}}}\nlight: {body: {fg: {rgb: \"#111111\"}}, "
         "app_background: {bg: {rgb: \"#ffffff\"}}}\n";
}

const fs::path kConfigDir = "/cfg";

class FakeThemes final : public tui_theme::loader::ThemeSourceBackend {
 public:
  bool fail = false;  // every read throws
  std::vector<BuiltinThemeText> list_builtin_yaml() const override {
    if (fail) throw std::runtime_error("theme source unreadable");
    return {{"default", theme_text("#ffffff")}, {"rose-pine", theme_text("#e0def4")}};
  }
  // Whatever the directory: the handlers ask for the user's own, which a test cannot choose.
  std::vector<UserThemeText> list_user_yaml(const fs::path&) const override {
    return {{"broken", "yaml", "version: [unclosed"}, {"mine", "yaml", theme_text("#12ab34")}};
  }
  std::optional<std::string> read_user_theme(const fs::path&) const override { return std::nullopt; }
};

struct Harness {
  Link link{testing::dead_url()};
  std::shared_ptr<FakeThemes> themes = std::make_shared<FakeThemes>();
  std::vector<BlockingJob> jobs;  // started, not yet run

  Harness() {
    link.refresh.theme_backend = themes;
    link.refresh.blocking_runner = std::make_shared<BlockingJobRunner>([this](BlockingJob job) { jobs.push_back(std::move(job)); });
    link.state.theme_dark_background = true;
  }
  tui_theme::Theme built(std::string_view name) const {
    return *tui_theme::loader::load_theme_by_identity(name, tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor,
                                                      *themes, kConfigDir);
  }
  // A highlight move as the loop serves it: a new generation, then the latch.
  void preview(std::string name) {
    link.state.pending_theme_preview = std::move(name);
    ++link.state.theme_preview_generation;
    maybe_spawn_theme_preview(link.runtime(), link.sender(), link.refresh, link.state.theme_preview_generation,
                              std::move(*link.state.pending_theme_preview), ThemeColorFlags::of(link.state), kConfigDir);
    link.state.pending_theme_preview.reset();
  }
  // Runs the oldest waiting job and handles the event it sent.
  ExternalEventOutcome finish_next(std::string_view event) {
    EXPECT_FALSE(jobs.empty()) << "no job waits";
    if (jobs.empty()) return {};
    BlockingJob job = std::move(jobs.front());
    jobs.erase(jobs.begin());
    job();
    return link.handle_next(event);
  }
  std::string flash() const { return link.state.status_flash ? link.state.status_flash->text : ""; }
};

TEST(ThemePreview, MovesDuringALoadStartOneJobAndOnlyTheNewestIsShown) {
  Harness h;
  const tui_theme::Theme before = h.link.state.theme;
  for (const char* name : {"rose-pine", "mine", "broken", "default", "mine"}) h.preview(name);
  ASSERT_EQ(h.jobs.size(), 1u) << "one preview load at a time";
  EXPECT_EQ(h.link.refresh.theme_preview_pending, (std::pair<std::uint64_t, std::string>{5, "mine"}));

  EXPECT_FALSE(h.finish_next("ThemePreviewLoaded").redraw) << "generation 1 is stale";
  EXPECT_EQ(h.link.state.theme, before);
  EXPECT_FALSE(h.link.state.theme_before_preview);
  ASSERT_EQ(h.jobs.size(), 1u) << "the waiting request started after the stale answer";
  EXPECT_TRUE(h.link.refresh.theme_preview_in_flight);
  EXPECT_FALSE(h.link.refresh.theme_preview_pending);

  EXPECT_TRUE(h.finish_next("ThemePreviewLoaded").redraw);
  EXPECT_EQ(h.link.state.theme, h.built("mine"));
  EXPECT_EQ(h.link.state.theme_before_preview, before);
  EXPECT_FALSE(h.link.refresh.theme_preview_in_flight);
  EXPECT_TRUE(h.jobs.empty());
}

TEST(ThemePreview, AFailedOrThrowingLoadChangesNothingAndFreesTheLatch) {
  struct Row {
    std::string name;
    bool throws;
  };
  for (const Row& row : std::vector<Row>{{"broken", false}, {"missing", false}, {"rose-pine", true}}) {
    Harness h;
    h.themes->fail = row.throws;
    const tui_theme::Theme before = h.link.state.theme;
    const std::uint64_t revision = h.link.state.theme_revision;
    h.preview(row.name);
    h.finish_next("ThemePreviewLoaded");
    EXPECT_EQ(h.link.state.theme, before) << row.name;
    EXPECT_EQ(h.link.state.theme_revision, revision) << row.name;
    EXPECT_FALSE(h.link.state.theme_before_preview) << row.name;
    EXPECT_FALSE(h.link.refresh.theme_preview_in_flight) << row.name;
  }
}

TEST(ThemePreview, TheThemeFromBeforeTwoPreviewsIsKeptAndAnApplyForgetsIt) {
  Harness h;
  const tui_theme::Theme before = h.link.state.theme;
  const std::uint64_t revision = h.link.state.theme_revision;
  h.preview("rose-pine");
  h.finish_next("ThemePreviewLoaded");
  h.preview("mine");
  h.finish_next("ThemePreviewLoaded");
  EXPECT_EQ(h.link.state.theme, h.built("mine"));
  EXPECT_EQ(h.link.state.theme_before_preview, before) << "the theme before the first preview";
  EXPECT_EQ(h.link.state.theme_revision, revision + 2);

  maybe_spawn_theme_apply_load(h.link.runtime(), h.link.sender(), h.link.refresh, "rose-pine",
                               ThemeColorFlags::of(h.link.state), kConfigDir);
  const ExternalEventOutcome applied = h.finish_next("ThemeApplyLoaded");
  EXPECT_EQ(applied, (ExternalEventOutcome{.redraw = true, .clear_terminal = true, .stop_batch = true}));
  EXPECT_EQ(h.flash(), "Theme set to rose-pine");
  EXPECT_EQ(h.link.state.status_flash->level, FlashLevel::info);
  EXPECT_EQ(h.link.state.theme, h.built("rose-pine"));
  EXPECT_EQ(h.link.state.theme_name, "rose-pine");
  EXPECT_FALSE(h.link.state.theme_before_preview);
  EXPECT_EQ(h.link.state.theme_revision, revision + 3);
}

TEST(ThemeApply, AThemeThatCannotBeLoadedIsNamedAndTheSessionThemeStays) {
  for (const std::string name : {"broken", "missing"}) {
    Harness h;
    h.link.state.theme_name = "default";
    const tui_theme::Theme session = h.link.state.theme;
    h.preview("mine");
    h.finish_next("ThemePreviewLoaded");
    maybe_spawn_theme_apply_load(h.link.runtime(), h.link.sender(), h.link.refresh, name,
                                 ThemeColorFlags::of(h.link.state), kConfigDir);
    EXPECT_EQ(h.finish_next("ThemeApplyLoaded"), ExternalEventOutcome::redraw_if(true)) << name;
    EXPECT_EQ(h.flash(), "Theme '" + name + "' could not be loaded");
    EXPECT_EQ(h.link.state.status_flash->level, FlashLevel::warning);
    EXPECT_EQ(h.link.state.theme, session) << "the preview was never the session's theme";
    EXPECT_EQ(h.link.state.theme_name, "default");
    EXPECT_FALSE(h.link.state.theme_before_preview);
  }
}

TEST(ThemeDiscovery, ListsBuiltInsThenTheUsersThemesInvalidOnesIncluded) {
  Harness h;
  maybe_spawn_theme_discovery(h.link.runtime(), h.link.sender(), h.link.refresh, kConfigDir);
  EXPECT_TRUE(h.finish_next("ThemesDiscovered").redraw);
  const std::vector<prompt_typeahead::types::ThemeCandidate> want{
      {"default", false}, {"rose-pine", false}, {"broken", true}, {"mine", true}};
  EXPECT_EQ(h.link.state.available_themes, want);

  h.themes->fail = true;
  maybe_spawn_theme_discovery(h.link.runtime(), h.link.sender(), h.link.refresh, kConfigDir);
  h.finish_next("ThemesDiscovered");
  EXPECT_TRUE(h.link.state.available_themes.empty()) << "a failed discovery leaves the list empty";
}

TEST(ThemeDiscovery, APickerOpenBeforeTheListCameShowsIt) {
  Harness h;
  h.link.state.prompt_input.replace_with("/theme ");
  h.link.state.recompute_prompt_typeahead();
  ASSERT_EQ(h.link.state.prompt_typeahead, TypeaheadKind::Theme);
  maybe_spawn_theme_discovery(h.link.runtime(), h.link.sender(), h.link.refresh, kConfigDir);
  h.finish_next("ThemesDiscovered");
  ASSERT_TRUE(h.link.state.typeahead_picker_state);
  EXPECT_EQ(h.link.state.typeahead_picker_state->candidates().size(), 4u);
  EXPECT_EQ(h.link.state.selected_candidate_text(), "default") << "the current theme is preselected";
}

}  // namespace
}  // namespace ow::cli::tui
