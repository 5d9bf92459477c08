// The configurator's editing state: the draft of the user layer (re-validated after every edit),
// the fourteen panes and where a configuration path belongs, the transient status message, the
// save check and outcome, and the review the Validate and Save pane shows. Nothing here touches
// the disk or the terminal; the runner writes and the window draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/configurator/edit_sessions.hpp"
#include "config/authored_config.hpp"
#include "config/effective_config.hpp"
#include "config/dynamic_catalog.hpp"
#include "config/loader/environment.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_theme/loader/sources.hpp"

namespace ow::cli::configurator {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kPaneCount = 14;

enum class PaneKind : std::uint8_t {
  providers = 0,
  models = 1,
  model_groups = 2,
  facets = 3,
  daemon = 4,
  reminders = 5,
  mcp = 6,
  web_search = 7,
  decisions = 8,
  tui = 9,
  data = 10,
  plugin_trust = 11,
  updates = 12,
  validate_and_save = 13,
};

// The pane's title; the two-word ones hold a no-break space so they never wrap apart.
std::string_view pane_title(PaneKind kind);
// The pane that owns a configuration path (or "save"): where a diagnostic sends the developer.
PaneKind pane_for_path(std::string_view path);

enum class SaveState : std::uint8_t { clean = 0, dirty = 1, saved = 2, save_failed = 3 };
std::string_view save_state_label(SaveState state);

// A secret field whose substitution fails: it would fail again when the daemon loads the file.
struct SubstitutionProblem {
  std::string path;
  std::string message;
  std::string text() const { return path + ": " + message; }
  friend bool operator==(const SubstitutionProblem&, const SubstitutionProblem&) = default;
};

struct DraftValidation {
  config::EffectiveConfig effective;
  std::vector<SubstitutionProblem> substitution_problems;
};

// Expands the layer with the catalogs and runs the substitution check of its secret fields
// (provider keys, web search keys, decision backend keys and base URLs).
DraftValidation compute_draft_validation(const config::AuthoredConfig& authored,
                                         const std::vector<config::DiscoveredProviderCatalog>& catalogs,
                                         const config::LoadEffects& effects = config::LoadEffects::production());

struct ConfiguratorDraft {
  config::AuthoredConfig authored;
  config::EffectiveConfig validation;
  std::vector<SubstitutionProblem> substitution_problems;
  std::vector<config::DiscoveredProviderCatalog> dynamic_catalogs;
  bool edited = false;
  SaveState save_state = SaveState::clean;
  // The check's environment; tests give their own.
  config::LoadEffects effects = config::LoadEffects::production();

  static ConfiguratorDraft make(config::AuthoredConfig authored,
                                config::LoadEffects effects = config::LoadEffects::production());
  // Every edit ends here: catalogs of removed providers go, the validation is recomputed and
  // the draft counts as changed.
  void mark_edited();
  std::vector<SubstitutionProblem> unresolved_problems() const { return substitution_problems; }
  // The texts of the error diagnostics, each once, in order.
  std::vector<std::string> error_texts() const;
  // What blocks a write: the unresolved problems, then the error diagnostics.
  std::vector<std::string> blocking_texts() const;
};

enum class StatusKind : std::uint8_t { info = 0, success = 1, warning = 2, error = 3 };

struct StatusMessage {
  std::string text;
  StatusKind kind = StatusKind::info;
  Clock::time_point expiry;
  bool drawn = false;
};

inline constexpr std::chrono::seconds kStatusLifetime{3};

struct OptionEntry {
  std::string label;
  std::string value;
  friend bool operator==(const OptionEntry&, const OptionEntry&) = default;
};

// One clickable text run the last frame drew (a link span is underlined).
struct LinkRegion {
  std::string text;
  ::ow::tui::Rect rect;
  friend bool operator==(const LinkRegion&, const LinkRegion&) = default;
};

struct ConfiguratorState {
  ConfiguratorDraft draft;
  std::filesystem::path config_file;
  std::filesystem::path config_dir;
  std::size_t selected = 0;  // pane position, always below kPaneCount
  bool pane_focus = false;   // true: the selected pane has the keys, not the pane list
  bool welcome = false;
  // The unsaved-changes dialog: its focused choice while open.
  std::optional<std::uint64_t> quit_confirmation;
  std::optional<StatusMessage> status;
  // Why the last save did not happen or failed; shown by the review.
  std::optional<std::string> save_note;
  // The Data pane: its row cursor and its two staged editors (at most one open).
  std::size_t data_cursor = 0;
  std::optional<InlineValueEdit> data_text_editor;
  std::optional<MapEditSession> data_map_editor;
  // The row cursors of the two switch panes.
  std::size_t reminders_cursor = 0;
  std::size_t updates_cursor = 0;
  // The TUI pane: its row cursor and its inline editor of a text or number row.
  std::size_t tui_cursor = 0;
  std::optional<InlineValueEdit> tui_text_editor;
  // The theme-file picker: "Default" first, then every discovered theme with its reference.
  struct ThemeChoice {
    std::string name;
    std::optional<std::string> reference;  // none: "Default", which unsets the setting
    std::string source;
    bool valid = true;
  };
  struct ThemePicker {
    std::vector<ThemeChoice> choices;
    std::size_t selected = 0;
  };
  std::optional<ThemePicker> tui_theme_picker;
  // The Daemon pane: its row cursor and its three editors, at most one open at a time.
  std::size_t daemon_cursor = 0;
  std::optional<InlineValueEdit> daemon_text_editor;
  std::optional<ListEditSession> daemon_list_editor;
  // The facet picker of the two session-facet rows: "Default / unset", the facets found, and
  // the configured name when none of them is it.
  struct FacetPicker {
    std::string path;
    std::string title;
    std::vector<OptionEntry> options;
    std::size_t cursor = 0;
  };
  std::optional<FacetPicker> daemon_facet_picker;
  // How the theme picker finds the themes; the runner reads the theme folders, tests give their own.
  std::function<std::vector<tui_theme::loader::DiscoveredTheme>()> discover_themes;
  // Written by the window every frame, read by the pointer handling.
  std::vector<LinkRegion> welcome_links;
  std::vector<LinkRegion> provider_links;

  ConfiguratorState(ConfiguratorDraft draft, std::filesystem::path file, std::filesystem::path dir);
  PaneKind selected_pane() const { return static_cast<PaneKind>(selected); }
};

void set_status_message(ConfiguratorState& state, std::string text, StatusKind kind, Clock::time_point now = Clock::now());
// Drops a message whose time has come; true when it did.
bool expire_status_message(ConfiguratorState& state, Clock::time_point now);

// Closes every editor, picker and pane dialog, so none survives a pane switch; later panes add
// theirs here.
void close_transient_editors(ConfiguratorState& state);
// Selects a pane (clamped), closing the transient editors first.
void select_pane(ConfiguratorState& state, std::size_t index);
void select_save_category(ConfiguratorState& state);
// Clears the welcome flag and its links; whether it was shown.
bool dismiss_welcome(ConfiguratorState& state);

// The save check the runner asks before writing: false (with the reason as status and note)
// while an error diagnostic remains; else "Saving config." and true.
bool request_save(ConfiguratorState& state);
void mark_saved(ConfiguratorState& state);
void mark_save_failed(ConfiguratorState& state, std::string error);

struct ReviewDiagnostic {
  std::string path;
  std::string message;
  bool error = true;
};

struct SaveReview {
  std::string target;
  std::string readiness;
  bool blocked = false;
  std::vector<ReviewDiagnostic> authored;
  std::vector<std::string> blocking;
  std::vector<std::string> advisories;
  std::vector<std::string> effective;
  std::vector<std::pair<std::string, std::string>> defaults;
  std::string yaml_summary;
  std::string yaml_preview;
  std::vector<std::string> secret_notes;
  std::string handoff;
};

SaveReview save_review(const ConfiguratorState& state);
// The preview's line filter: keys, auth and header lines (and MCP values and client secrets)
// become "{indent}{key}: <redacted>" unless they hold an environment reference.
std::string redact_yaml_preview(std::string_view yaml);

// Labels shared by the panes.
std::string redacted_secret_display(std::string_view value);
std::string model_with_effort_label(std::string_view reference);
std::string model_reference_label(const std::optional<std::string>& authored, std::string_view effective);
std::string theme_name_or_default(const std::optional<std::string>& name);
std::string join_with_commas(const std::vector<std::string>& items);

// Small rules the panes share.
std::size_t list_index_at_pointer(std::uint16_t row, std::uint16_t top, std::uint16_t height, std::size_t count);
std::vector<std::string> split_comma_list(std::string_view text);
std::string editor_initial_text(std::string_view value);
void append_current_option(std::vector<OptionEntry>& options, std::string_view value);
// Greedy word filling at `width` (at least 1); a longer word is cut into pieces of the width.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);
// Nothing for an empty text or a signed 64-bit whole number, else the integer parse message.
std::optional<std::string> integer_text_error(std::string_view text);
// Typed or pasted text without C0 controls, DEL and C1 controls.
std::string drop_control_characters(std::string_view text);

}  // namespace ow::cli::configurator
