#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "config/record_options.hpp"
#include "config/tui.hpp"

namespace ow::config {

namespace {

namespace json = boost::json;

// One chord string or a list of them; always written as a list.
class BindingValueOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::seq; }
  void write(const void* v, rl::Serializer& s) const override {
    chords_ops().write(&static_cast<const TuiCommandKeyBinding*>(v)->chords, s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    auto& chords = static_cast<TuiCommandKeyBinding*>(v)->chords;
    if (n.kind() == rl::NodeKind::string) {
      chords.emplace_back(n.as_string());
      return;
    }
    bool all_strings = n.kind() == rl::NodeKind::array;
    for (std::size_t i = 0; all_strings && i < n.size(); ++i) all_strings = n.element(i).kind() == rl::NodeKind::string;
    if (!all_strings) rl::fail("data did not match any variant of untagged enum BindingValue", n);
    chords_ops().read(&chords, n, c);
  }
  std::string_view schema_name() const override { return "TuiCommandKeyBinding"; }
  json::value schema(rl::SchemaGen&) const override {
    return json::object{{"description", "Key bindings for production conversation TUI action commands."},
                        {"type", "array"},
                        {"items", json::object{{"type", "string"}}}};
  }

 private:
  static const rl::TypeOps& chords_ops() { return rl::ops_of<std::vector<std::string>>(); }
};

// The block as read, then checked: an unknown command id or a malformed chord fails the read.
class KeyboardOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::record; }
  void write(const void* v, rl::Serializer& s) const override { raw().write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    raw().read(v, n, c);
    if (auto checked = check_tui_keyboard_config(*static_cast<const TuiKeyboardConfig*>(v)); !checked)
      rl::fail(checked.error(), n);
  }
  std::string_view schema_name() const override { return "TuiKeyboardConfig"; }
  json::value schema(rl::SchemaGen& g) const override { return raw().schema(g); }

 private:
  static const rl::TypeOps& raw() {
    using K = TuiKeyboardConfig;
    static const auto ops = rl::dsl::record<K>("TuiKeyboardConfig",
      rl::dsl::doc("Keyboard shortcut overrides for production conversation TUI action commands."),
      rl::dsl::error_name("RawKeyboardConfig"),
      rl::dsl::field<&K::commands>("commands", rl::dsl::skip_if_empty,
        rl::dsl::doc("Chord overrides keyed by command id. A value is one chord or a list of chords; a command that is "
                     "not named keeps its built-in chords, an empty list disables it, and the same chord may be "
                     "given to several commands.")));
    return *ops;
  }
};

// The list replaces the built-in status line whole instead of extending it.
class StatusLineOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::seq; }
  void write(const void* v, rl::Serializer& s) const override { list().write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    static_cast<std::vector<TuiStatusLineItem>*>(v)->clear();
    list().read(v, n, c);
  }
  bool is_empty(const void* v) const override { return list().is_empty(v); }
  const rl::TypeOps* element() const override { return list().element(); }
  json::value schema(rl::SchemaGen& g) const override { return list().schema(g); }

 private:
  static const rl::TypeOps& list() { return rl::ops_of<std::vector<TuiStatusLineItem>>(); }
};

const rl::TypeOps& status_line_ops() {
  static const StatusLineOps ops;
  return ops;
}

void sidebar_schema(json::object& s) {
  for (std::string_view key : {"collapse-threshold", "width"}) set_property_keyword(s, key, "maximum", 65535);
}
void scroll_schema(json::object& s) { set_property_keyword(s, "preserve-viewport-on-prompt-accept", "default", false); }
void tui_schema(json::object& s) { set_property_keyword(s, "minimize_autonomous_permission_cards", "default", false); }

}  // namespace

std::vector<TuiStatusLineItem> default_tui_status_line() {
  using K = TuiStatusLineKind;
  std::vector<TuiStatusLineItem> out;
  for (K kind : {K::cwd, K::source_control, K::facet, K::model, K::permissions, K::context_usage}) out.push_back({kind, {}});
  return out;
}

bool is_default_tui_status_line(const std::vector<TuiStatusLineItem>& items) { return items == default_tui_status_line(); }

OW_RL_DEFINE(TuiTheme,
  string_enum<TuiTheme>("TuiTheme",
    doc("Colour palette: `auto` detects it from the terminal background."),
    value(TuiTheme::automatic, "auto"), value(TuiTheme::light, "light"), value(TuiTheme::dark, "dark")))

OW_RL_DEFINE(TuiAltScreen,
  string_enum<TuiAltScreen>("TuiAltScreen",
    doc("Alternate-screen policy: `auto` renders inline under a terminal multiplexer and on the alternate screen "
        "otherwise."),
    value(TuiAltScreen::automatic, "auto"), value(TuiAltScreen::always, "always"), value(TuiAltScreen::never, "never")))

OW_RL_DEFINE(TuiDensity,
  string_enum<TuiDensity>("TuiDensity", doc("Card spacing."),
    value(TuiDensity::standard, "standard"), value(TuiDensity::compact, "compact")))

OW_RL_DEFINE(TuiHelpTier,
  string_enum<TuiHelpTier>("TuiHelpTier", doc("Scope in which the help overlay opens."),
    value(TuiHelpTier::overview, "overview"), value(TuiHelpTier::navigation, "navigation"),
    value(TuiHelpTier::advanced, "advanced")))

OW_RL_DEFINE(TuiSidebarSide,
  string_enum<TuiSidebarSide>("TuiSidebarSide", doc("Side of the terminal on which the sidebar is shown."),
    value(TuiSidebarSide::left, "left"), value(TuiSidebarSide::right, "right")))

OW_RL_DEFINE(TuiSidebarDefaultState,
  string_enum<TuiSidebarDefaultState>("TuiSidebarDefaultState",
    doc("Initial sidebar state; narrow terminals still collapse it."),
    value(TuiSidebarDefaultState::open, "open"), value(TuiSidebarDefaultState::collapsed, "collapsed")))

OW_RL_DEFINE(InputHistoryMode,
  string_enum<InputHistoryMode>("InputHistoryMode",
    doc("Up and Down arrow history: `unified` merges every input kind into one history, `separated` keeps one per "
        "kind."),
    value(InputHistoryMode::separated, "separated"), value(InputHistoryMode::unified, "unified")))

OW_RL_DEFINE(TuiTerminalBell,
  string_enum<TuiTerminalBell>("TuiTerminalBell",
    doc("Bell for attention states: an approval or question waiting, or work finished with control returned."),
    value(TuiTerminalBell::off, "off"), value(TuiTerminalBell::audible, "audible"),
    value(TuiTerminalBell::automatic, "auto")))

OW_RL_DEFINE(TuiStatusLineKind,
  string_enum<TuiStatusLineKind>("TuiStatusLineKind",
    value(TuiStatusLineKind::cwd, "cwd"), value(TuiStatusLineKind::source_control, "source-control"),
    value(TuiStatusLineKind::facet, "facet"), value(TuiStatusLineKind::model, "model"),
    value(TuiStatusLineKind::permissions, "permissions"), value(TuiStatusLineKind::context_usage, "context-usage")))

OW_RL_DEFINE(TuiHelpConfig,
  record<TuiHelpConfig>("TuiHelpConfig", doc("Help overlay settings."),
    field<&TuiHelpConfig::default_tier>("default-tier", default_on_read, doc("Scope in which the help overlay opens."))))

using TS = TuiSidebarConfig;
OW_RL_DEFINE(TuiSidebarConfig,
  patched_schema(record<TS>("TuiSidebarConfig", doc("Sidebar settings."),
    field<&TS::side>("side", default_on_read, doc("Side of the terminal on which the sidebar is shown.")),
    field<&TS::default_state>("default-state", default_on_read, doc("Whether the sidebar starts open or collapsed.")),
    field<&TS::collapse_threshold>("collapse-threshold", default_on_read,
      doc("Viewport width in columns below which the sidebar retracts into a floating overlay.")),
    field<&TS::width>("width", default_on_read,
      doc("Sidebar width in columns; the width on screen stays between 30 and 60."))), &sidebar_schema))

OW_RL_DEFINE(TuiScrollConfig,
  patched_schema(record<TuiScrollConfig>("TuiScrollConfig", doc("Conversation viewport settings."),
    field<&TuiScrollConfig::preserve_viewport_on_prompt_accept>("preserve-viewport-on-prompt-accept", skip_if_false,
      doc("When on, accepting a prompt leaves the viewport where it was scrolled instead of snapping to the newest "
          "messages. Read at start-up."))), &scroll_schema))

OW_RL_DEFINE(TuiMouseConfig,
  record<TuiMouseConfig>("TuiMouseConfig", doc("Mouse settings."),
    field<&TuiMouseConfig::enabled>("enabled", default_on_read, doc("Whether mouse capture and mouse interactions are on."))))

OW_RL_DEFINE(TuiEditorConfig,
  record<TuiEditorConfig>("TuiEditorConfig", doc("External editor settings."),
    field<&TuiEditorConfig::command>("command",
      doc("External editor command to launch; absent lets the interface pick one."))))

OW_RL_DEFINE(TuiPromptConfig,
  record<TuiPromptConfig>("TuiPromptConfig", doc("Prompt settings; none are defined yet."), no_positional))

OW_RL_DEFINE(TuiNavigationConfig,
  record<TuiNavigationConfig>("TuiNavigationConfig", doc("Keyboard navigation settings; none are defined yet."),
    no_positional))

OW_RL_DEFINE(TuiPasteConfig,
  record<TuiPasteConfig>("TuiPasteConfig", doc("Paste sidecar settings."),
    field<&TuiPasteConfig::collapse_threshold>("collapse-threshold", default_on_read,
      doc("Size in bytes at or above which a paste is collapsed into a sidecar preview instead of inserted inline."))))

using TH = TuiHistoryConfig;
OW_RL_DEFINE(TuiHistoryConfig,
  record<TH>("TuiHistoryConfig", doc("Prompt history settings."),
    field<&TH::persist>("persist", default_on_read,
      doc("Whether prompt history is saved under the project's `.ostrawind` directory.")),
    field<&TH::max_entries>("max-entries", default_on_read, doc("Largest number of entries kept per input kind.")),
    field<&TH::input_history_mode>("input-history-mode", default_on_read,
      doc("Whether all input kinds share one history (`unified`) or keep their own (`separated`)."))))

OW_RL_DEFINE(TuiCopyConfig,
  record<TuiCopyConfig>("TuiCopyConfig", doc("Clipboard copy settings."),
    field<&TuiCopyConfig::size_cap>("size-cap", default_on_read, doc("Largest size in bytes of one clipboard copy."))))

using TA = TuiAnimationsConfig;
OW_RL_DEFINE(TuiAnimationsConfig,
  record<TA>("TuiAnimationsConfig", doc("Animation settings."),
    field<&TA::enabled>("enabled", default_on_read, doc("Whether animations run at all.")),
    field<&TA::terminal_title>("terminal-title", default_on_read,
      doc("Whether the terminal title animates during an assistant turn."))))

OW_RL_DEFINE(TuiStatusLineArgs,
  record<TuiStatusLineArgs>("TuiStatusLineArgs", doc("Reserved per-module arguments; none are defined yet."),
    no_positional))

OW_RL_DEFINE(TuiStatusLineItem,
  record<TuiStatusLineItem>("TuiStatusLineItem", doc("One module of the status line."),
    field<&TuiStatusLineItem::kind>("kind", doc("Which module to render.")),
    never_written(field<&TuiStatusLineItem::args>("args", doc("Reserved per-module arguments.")))))

OW_RL_DEFINE(TuiCommandKeyBinding, std::make_unique<BindingValueOps>())
OW_RL_DEFINE(TuiKeyboardConfig, std::make_unique<KeyboardOps>())

using T = TuiConfig;
OW_RL_DEFINE(TuiConfig,
  patched_schema(record<T>("TuiConfig", doc("Terminal interface display settings."),
    field<&T::theme>("theme", default_on_read, doc("Colour palette; `auto` detects it from the terminal background.")),
    field<&T::theme_file>("theme-file",
      doc("Theme file to load: a built-in `ostrawind://themes/` path or a full path, where `$USER_DIRECTORY` "
          "stands for the user's configuration directory. Absent means the built-in default theme.")),
    field<&T::alt_screen>("alt-screen", default_on_read, doc("Alternate-screen policy.")),
    field<&T::confirm_quit>("confirm-quit",
      doc("Whether to ask before quitting; absent follows the per-machine preference.")),
    field<&T::density>("density", default_on_read, doc("Card spacing.")),
    field<&T::show_all_thinking_blocks>("show-all-thinking-blocks", default_on_read, alias("showAllThinkingBlocks"),
      doc("Keeps completed thinking in the transcript as collapsible thought cards.")),
    field<&T::show_system_reminders>("show-system-reminders", default_on_read,
      doc("Whether the transcript shows system-reminder cards.")),
    field_omitted_at_default<&T::render_math_as_unicode>("render-math-as-unicode",
      doc("Shows math between `$` or `$$` markers and in the bracket forms with Unicode symbols.")),
    field_omitted_at_default<&T::help>("help"),
    field_omitted_at_default<&T::sidebar>("sidebar"),
    field_omitted_at_default<&T::scroll>("scroll"),
    field_omitted_at_default<&T::mouse>("mouse"),
    field_omitted_at_default<&T::keyboard>("keyboard", doc("Chord overrides of the configurable commands.")),
    field_omitted_at_default<&T::editor>("editor"),
    never_written(field<&T::prompt>("prompt", default_on_read)),
    never_written(field<&T::navigation>("navigation", default_on_read)),
    field_omitted_at_default<&T::paste>("paste"),
    field_omitted_at_default<&T::history>("history"),
    field_omitted_at_default<&T::copy>("copy"),
    field_omitted_at_default<&T::animations>("animations"),
    field_omitted_at_default<&T::terminal_bell>("terminal-bell", doc("Bell for attention states.")),
    field_omitted_at_default<&T::terminal_titles>("terminal-titles",
      doc("Whether the terminal window title is updated while the interface runs.")),
    field_omitted_at_default<&T::slow_refresh>("slow-refresh",
      doc("Redraws streaming content at most once every 5 seconds, for e-ink displays.")),
    field_omitted_at_default<&T::minimize_autonomous_permission_cards>("minimize_autonomous_permission_cards",
      doc("Shows decisions of the autonomous permission check as concise summary cards.")),
    field_omitted_at_default<&T::expand_file_edit_cards>("expand-file-edit-cards",
      doc("Starts the cards of the file write and edit tools expanded.")),
    field_omitted_at_default<&T::show_ignored_files_in_picker>("show-ignored-files-in-picker",
      doc("Whether the `@` file picker starts out showing ignored files.")),
    field_omitted_at_default<&T::status_line>("status-line", with(&status_line_ops),
      doc("Ordered modules of the status line; a given list replaces the built-in one whole. User configuration "
          "only."))), &tui_schema))

}  // namespace ow::config
