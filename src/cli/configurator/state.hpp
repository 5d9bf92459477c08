// The configurator's editing state: the draft of the user layer (re-validated after every edit),
// the fourteen panes and where a configuration path belongs, the transient status message, the
// save check and outcome, and the review the Validate and Save pane shows. Nothing here touches
// the disk or the terminal; the runner writes and the window draws.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/configurator/default_tiers.hpp"
#include "cli/configurator/edit_sessions.hpp"
#include "cli/configurator/mcp_servers.hpp"
#include "cli/configurator/models_state.hpp"
#include "cli/configurator/option_entry.hpp"
#include "cli/configurator/prune_review.hpp"
#include "config/authored_config.hpp"
#include "config/effective_config.hpp"
#include "config/dynamic_catalog.hpp"
#include "config/loader/environment.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_theme/loader/sources.hpp"

namespace ow::cli::configurator {

class McpOAuthSession;
class WorkerOAuthOps;
struct BackgroundWorkers;
}  // namespace ow::cli::configurator

namespace ow::cli::tui {
class Clipboard;
}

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

// The rows of the provider edit form, by what they hold; Headers, Save and Cancel follow the
// fields and are never fields themselves.
enum class ProviderField : std::uint8_t {
  name = 0,
  url = 1,
  key = 2,
  protocol = 3,
  auth = 4,
  sign_in = 5,
  cache_strategy = 6,
  prompt_cache_key = 7,
  enabled = 8,
  headers = 9,
  save = 10,
  cancel = 11,
};

struct ProviderFormField {
  ProviderField field = ProviderField::name;
  std::string value;  // a field without an input: a choice, a switch or a read-only text
  std::string original;
  std::optional<SingleLineInput> input;  // URL and Key
  std::optional<std::string> placeholder;
  const std::string& text() const { return input ? input->text() : value; }
  bool changed() const { return input ? input->changed() : value != original; }
};

// The open provider edit form: its provider's name is fixed while it is open; `focus` runs over
// the fields, then Headers, Save and Cancel.
struct ProviderForm {
  std::string name;
  std::vector<ProviderFormField> fields;
  std::vector<std::pair<std::string, std::string>> original_headers;
  std::vector<std::pair<std::string, std::string>> headers;
  // The Key text while an authentication without a key has removed the Key field.
  std::optional<std::string> stashed_key;
  std::string key_opened_with;  // what a returning Key field is compared with
  std::size_t focus = 1;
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
  // The MCP pane: the selected server (a position in the map's order, clamped when read), the
  // selected settings row, which column has the keys, and its editors and dialogs.
  std::size_t mcp_server_index = 0;
  std::size_t mcp_row_index = 0;
  bool mcp_settings_focus = false;
  std::optional<InlineValueEdit> mcp_text_editor;
  std::optional<ListEditSession> mcp_list_editor;
  std::optional<MapEditSession> mcp_map_editor;
  std::optional<SingleLineInput> new_mcp_server_input;
  struct McpChangeDialog {
    config::McpServerConfig server;
    std::string name;
    std::optional<std::string> path;  // none: the server is deleted
    std::size_t position = 0;
    McpChangeConfirmation reason = McpChangeConfirmation::none;
    std::uint64_t selected = 1;  // 0 confirm, 1 cancel
  };
  std::optional<McpChangeDialog> mcp_change_dialog;
  // The login error dialog ("MCP OAuth Error" and the like).
  struct ErrorDialog {
    std::string title;
    std::string message;
    std::size_t scroll = 0;
  };
  std::optional<ErrorDialog> error_dialog;
  // The running MCP OAuth login, its overwrite confirmation, and the steps it runs through.
  std::shared_ptr<McpOAuthSession> mcp_oauth;
  struct McpOAuthOverwrite {
    std::string server;
    config::McpServerConfig target;
    std::string auth_key_name;
    std::uint64_t selected = 1;  // 0 overwrite, 1 cancel
    bool credentials_known = true;
  };
  std::optional<McpOAuthOverwrite> mcp_oauth_overwrite;
  std::shared_ptr<WorkerOAuthOps> mcp_oauth_ops;
  // Where copies go; the runner's terminal clipboard, tests record.
  tui::Clipboard* clipboard = nullptr;
  // Opens an authorization URL in the browser; the runner's opens it, tests record it.
  std::function<std::expected<void, std::string>(std::string_view)> open_url;
  // The Providers pane: the selection is a position among the rows the pane shows; at most one
  // of its dialogs is open at a time.
  std::size_t providers_cursor = 0;
  struct NewProviderPicker {
    std::string query;
    std::size_t selected = 3;  // "Custom Responses (OpenAI-compatible)" with an empty query
  };
  std::optional<NewProviderPicker> provider_picker;
  struct ProviderNameDialog {
    std::size_t kind = 0;       // the new provider's kind; unused by a rename
    std::string from;           // the provider renamed; empty for a new provider
    SingleLineInput input;
  };
  std::optional<ProviderNameDialog> provider_name_dialog;
  struct ProviderDeleteConfirmation {
    std::string name;
    bool delete_focused = false;
  };
  std::optional<ProviderDeleteConfirmation> provider_delete;
  // The provider edit form, the picker of one of its choice fields and its Headers edit.
  std::optional<ProviderForm> provider_form;
  struct ProviderOptionPicker {
    std::string title;
    ProviderField field = ProviderField::protocol;
    std::vector<OptionEntry> options;
    std::size_t cursor = 0;
  };
  std::optional<ProviderOptionPicker> provider_option_picker;
  std::optional<MapEditSession> provider_headers_editor;
  // The review of group members left pointing at nothing; it takes every key while open.
  std::optional<PruneDialog> prune_dialog;
  // The default-model dialogs: the Default Tier dialog, the effort step after it (or after a
  // group member's model), and the search picker the save check opens for a missing default.
  std::optional<TierPicker> tier_picker;
  std::optional<EffortPicker> effort_picker;
  std::optional<TierSearchPicker> tier_search_picker;
  // The Model Groups pane: the selection in its list, whether the members editor has the keys,
  // the members editor of the selected group and the new-group name input.
  std::size_t model_groups_selection = 0;
  bool model_groups_editor_focus = false;
  std::optional<ListEditSession> model_group_members_editor;
  std::optional<SingleLineInput> new_model_group_input;
  // How the theme picker finds the themes; the runner reads the theme folders, tests give their own.
  std::function<std::vector<tui_theme::loader::DiscoveredTheme>()> discover_themes;
  // Written by the window every frame, read by the pointer handling.
  std::vector<LinkRegion> welcome_links;
  std::vector<LinkRegion> provider_links;
  // The Web Search pane: its row cursor and the open provider form.
  std::size_t search_cursor = 0;
  struct SearchProviderForm {
    std::string id;
    std::string label;
    bool initial_enabled = false;
    bool enabled = false;
    std::string initial_key;
    SingleLineInput key;
    std::uint8_t focus = 0;  // 0 enabled, 1 key, 2 Save, 3 Cancel
    bool changed() const { return enabled != initial_enabled || key.text() != initial_key; }
  };
  std::optional<SearchProviderForm> search_form;
  // The Plugin Trust pane: its row cursor and the trusted-publisher form.
  std::size_t plugin_trust_cursor = 0;
  struct TrustedPublisherForm {
    std::optional<std::size_t> editing;  // none: a new entry
    SingleLineInput inputs[3];           // plugin name, issuer, identity
    std::uint8_t focus = 0;
    std::optional<std::string> error;
  };
  std::optional<TrustedPublisherForm> publisher_form;
  // The Facets pane: the selected facet's position in the inventory.
  std::size_t facets_selection = 0;
  // The Decisions pane: its row cursor, the new-backend preset picker and name input, the delete
  // confirmation and the backend form (at most one open).
  std::size_t decisions_cursor = 0;
  struct DecisionPresetPicker {
    std::string query;
    std::size_t selected = 0;  // among the matches
  };
  std::optional<DecisionPresetPicker> decision_picker;
  struct DecisionNameInput {
    std::size_t preset = 0;
    SingleLineInput input;
  };
  std::optional<DecisionNameInput> decision_name_input;
  struct DecisionDelete {
    std::string name;
    bool delete_focused = false;
  };
  std::optional<DecisionDelete> decision_delete;
  struct DecisionBackendForm {
    std::string initial_name;
    SingleLineInput name;
    std::string initial_type;
    std::string type;
    SingleLineInput key;
    SingleLineInput model;
    SingleLineInput base_url;
    std::uint8_t focus = 0;
    bool changed() const {
      return name.changed() || type != initial_type || key.changed() || model.changed() ||
             (type == "systemone" && base_url.changed());
    }
  };
  std::optional<DecisionBackendForm> decision_form;
  // The Models pane: its selection, overlay, model dialog and the workers' reports.
  ModelsPaneState models;
  // The probes, the model discovery and the device login running in the background, with the
  // statuses they left; never null.
  std::shared_ptr<BackgroundWorkers> workers;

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
