#include "cli/configurator/runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/test_temp_dir.hpp"
#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/configurator/test_layer.hpp"
#include "cli/configurator/window.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::configurator {
namespace {

namespace fs = std::filesystem;
namespace tk = ::ow::tui;
using Action = ConfiguratorAction;

tk::Event key(tk::KeyCode code, std::uint8_t modifiers = tk::KeyModifiers::kNone,
              tk::KeyEventKind kind = tk::KeyEventKind::Press) {
  return tk::Event{tk::KeyEvent{code, modifiers, kind, tk::KeyEventState::kNone}};
}
tk::Event ch(char32_t c, std::uint8_t modifiers = tk::KeyModifiers::kNone) { return key(tk::KeyCode::character(c), modifiers); }

class RecordingClipboard final : public tui::Clipboard {
 public:
  tui::ClipboardWriteOutcome copy(std::string_view text, std::uint64_t) override {
    copied.emplace_back(text);
    return outcome;
  }
  std::vector<std::string> copied;
  tui::ClipboardWriteOutcome outcome{tui::ClipboardWriteOutcome::SentByEscape{}};
};

ConfiguratorState fresh() {
  return ConfiguratorState(ConfiguratorDraft::make(testing::valid_layer()), "/x/config.yaml", "/x");
}

TEST(Routing, PaneKeysAndTheirBounds) {
  ConfiguratorState state = fresh();
  EventContext context;
  const struct {
    tk::Event event;
    Action action;
    std::size_t selected;
    bool pane_focus;
  } steps[] = {
      {key(tk::KeyCodeKind::BackTab, tk::KeyModifiers::kShift), Action::redraw, 0, false},
      {key(tk::KeyCodeKind::Tab), Action::redraw, 1, false},
      {key(tk::KeyCodeKind::Down), Action::redraw, 2, false},
      {key(tk::KeyCodeKind::Up), Action::redraw, 1, false},
      {key(tk::KeyCodeKind::End), Action::redraw, 13, false},
      {key(tk::KeyCodeKind::Tab), Action::redraw, 13, false},
      {key(tk::KeyCodeKind::Down), Action::ignored, 13, false},
      {key(tk::KeyCodeKind::Home), Action::redraw, 0, false},
      {key(tk::KeyCode::function(5), tk::KeyModifiers::kCtrl), Action::redraw, 4, false},
      {key(tk::KeyCode::function(15), tk::KeyModifiers::kCtrl), Action::ignored, 4, false},
      {key(tk::KeyCodeKind::Right), Action::redraw, 4, true},
      {key(tk::KeyCodeKind::Left), Action::redraw, 4, false},
      {ch(U'z'), Action::ignored, 4, false},
      {key(tk::KeyCodeKind::Enter, 0, tk::KeyEventKind::Release), Action::ignored, 4, false},
      {tk::Event{tk::Paste{"text"}}, Action::ignored, 4, false},
      {tk::Event{tk::Resize{80, 24}}, Action::redraw, 4, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(handle_terminal_event(state, steps[i].event, context), steps[i].action) << i;
    EXPECT_EQ(state.selected, steps[i].selected) << i;
    EXPECT_EQ(state.pane_focus, steps[i].pane_focus) << i;
  }
}

TEST(Routing, ValidateAndSaveEnterSavesAndLettersAreIgnored) {
  ConfiguratorState state = fresh();
  EventContext context;
  state.selected = 13;
  state.pane_focus = true;
  EXPECT_EQ(handle_terminal_event(state, ch(U's'), context), Action::ignored);
  EXPECT_EQ(handle_terminal_event(state, ch(U'S', tk::KeyModifiers::kShift), context), Action::ignored);
  EXPECT_EQ(handle_terminal_event(state, key(tk::KeyCodeKind::Enter), context), Action::save);
  EXPECT_EQ(handle_terminal_event(state, key(tk::KeyCodeKind::Enter, 0, tk::KeyEventKind::Repeat), context),
            Action::ignored);
  EXPECT_EQ(handle_terminal_event(state, ch(U's', tk::KeyModifiers::kCtrl), context), Action::save);
}

TEST(Routing, CloseQuitsAtOnceOrAsksAboutUnsavedChanges) {
  EventContext context;
  ConfiguratorState clean = fresh();
  EXPECT_EQ(handle_terminal_event(clean, key(tk::KeyCodeKind::Esc), context), Action::quit);
  EXPECT_EQ(handle_terminal_event(clean, ch(U'c', tk::KeyModifiers::kCtrl), context), Action::quit);
  EXPECT_EQ(handle_terminal_event(clean, key(tk::KeyCodeKind::Esc, 0, tk::KeyEventKind::Repeat), context),
            Action::ignored);

  ConfiguratorState edited = fresh();
  edited.draft.mark_edited();
  EXPECT_EQ(handle_terminal_event(edited, key(tk::KeyCodeKind::Esc), context), Action::redraw);
  ASSERT_TRUE(edited.quit_confirmation);
  // Esc in the dialog is its Cancel, never a quit.
  EXPECT_EQ(handle_terminal_event(edited, key(tk::KeyCodeKind::Esc), context), Action::redraw);
  EXPECT_FALSE(edited.quit_confirmation);
  EXPECT_EQ(handle_terminal_event(edited, ch(U'd', tk::KeyModifiers::kCtrl), context), Action::redraw);
  EXPECT_EQ(handle_terminal_event(edited, ch(U'2'), context), Action::quit);
  edited.quit_confirmation = 0;
  EXPECT_EQ(handle_terminal_event(edited, key(tk::KeyCodeKind::Enter), context), Action::save_and_quit);
}

TEST(Routing, WelcomeTakesEverythingUntilDismissed) {
  ConfiguratorState state = fresh();
  state.welcome = true;
  RecordingClipboard clipboard;
  EventContext context{&clipboard, {0, 0, 120, 40}};
  tk::Buffer buffer(context.frame);
  render_configurator_frame(buffer, state,
                            tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor));
  ASSERT_FALSE(state.welcome_links.empty());
  const LinkRegion link = state.welcome_links.front();
  EXPECT_EQ(handle_terminal_event(state, key(tk::KeyCodeKind::Tab), context), Action::ignored);
  EXPECT_EQ(state.selected, 0u);
  const tk::Event press{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left, link.rect.x, link.rect.y, 0}};
  EXPECT_EQ(handle_terminal_event(state, press, context), Action::redraw);
  EXPECT_EQ(clipboard.copied, std::vector<std::string>{link.text});
  ASSERT_TRUE(state.status);
  EXPECT_EQ(state.status->text, "Copied " + link.text);
  const tk::Event elsewhere{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left, 0, 0, 0}};
  EXPECT_EQ(handle_terminal_event(state, elsewhere, context), Action::ignored);
  EXPECT_EQ(handle_terminal_event(state, key(tk::KeyCodeKind::Enter), context), Action::redraw);
  EXPECT_FALSE(state.welcome);
  EXPECT_EQ(handle_terminal_event(state, press, context), Action::ignored);
  EXPECT_EQ(clipboard.copied.size(), 1u);
}

TEST(Routing, APressOnTheCategoriesSelectsAndFocuses) {
  ConfiguratorState state = fresh();
  EventContext context{nullptr, {0, 0, 120, 40}};
  const tk::Rect list = categories_list_area(window_geometry(context.frame, true));
  const tk::Event press{tk::MouseEvent{tk::MouseEventKind::Down, tk::MouseButton::Left,
                                       static_cast<std::uint16_t>(list.x + 2), static_cast<std::uint16_t>(list.y + 10), 0}};
  EXPECT_EQ(handle_terminal_event(state, press, context), Action::redraw);
  EXPECT_EQ(state.selected, 10u);
  EXPECT_TRUE(state.pane_focus);
}

// Real files with plain file operations: what the save decides, not how `config edit` writes.
struct Files {
  base::TempDir dir;
  int archives = 0;
  ConfigFileOps ops() {
    ConfigFileOps o;
    o.content_differs = [](const std::optional<std::string>& old, std::string_view next) { return old && *old != next; };
    o.archive = [this](const fs::path& path) -> std::expected<void, std::string> {
      ++archives;
      fs::copy_file(path, path.string() + "." + std::to_string(archives) + ".bak");
      return {};
    };
    o.write = [](const fs::path& path, std::string_view bytes) -> std::expected<void, std::string> {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      return {};
    };
    return o;
  }
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Save, OneBackupPerRunAndOnlyWhenTheContentDiffers) {
  Files files;
  const fs::path file = files.dir.path() / "config.yaml";
  std::ofstream(file) << "# hand written\n" << testing::valid_layer_yaml("sk-file");
  auto draft = load_user_layer_for_editing(file);
  ASSERT_TRUE(draft) << draft.error();
  ConfiguratorPaths paths{file, files.dir.path(), false};
  ASSERT_TRUE(save_user_layer(paths, *draft, files.ops()));
  EXPECT_EQ(files.archives, 1);
  EXPECT_TRUE(paths.backup_made);
  const std::string saved = slurp(file);
  ASSERT_TRUE(save_user_layer(paths, *draft, files.ops()));
  EXPECT_EQ(files.archives, 1);
  EXPECT_EQ(slurp(file), saved);
}

TEST(Save, NoFileMeansNoBackup) {
  Files files;
  ConfiguratorPaths paths{files.dir.path() / "config.yaml", files.dir.path(), false};
  ASSERT_TRUE(save_user_layer(paths, ConfiguratorDraft::make(testing::valid_layer()), files.ops()));
  EXPECT_EQ(files.archives, 0);
  EXPECT_TRUE(fs::exists(paths.file));
}

TEST(Save, UnresolvedProblemsRefuseBeforeAnythingIsWritten) {
  Files files;
  ConfiguratorDraft draft = ConfiguratorDraft::make(testing::valid_layer());
  draft.substitution_problems.push_back({"providers.acme.auth.key", "environment variable MISSING is not set"});
  ConfiguratorPaths paths{files.dir.path() / "config.yaml", files.dir.path(), false};
  auto saved = save_user_layer(paths, draft, files.ops());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "config has unresolved validation errors: providers.acme.auth.key: environment variable MISSING is not set");
  EXPECT_FALSE(fs::exists(paths.file));
}

TEST(Load, MissingDirectoryAndBrokenFiles) {
  base::TempDir dir;
  auto missing = load_user_layer_for_editing(dir.path() / "config.yaml");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->authored, config::AuthoredConfig{});
  fs::create_directory(dir.path() / "taken.yaml");
  auto taken = load_user_layer_for_editing(dir.path() / "taken.yaml");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "config path " + (dir.path() / "taken.yaml").string() + " exists but is not a file");
  std::ofstream(dir.path() / "bad.yaml") << "providers: [\n";
  EXPECT_FALSE(load_user_layer_for_editing(dir.path() / "bad.yaml"));
}

}  // namespace
}  // namespace ow::cli::configurator
