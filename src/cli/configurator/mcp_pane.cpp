#include "cli/configurator/mcp_pane.hpp"

#include <algorithm>

#include "base/text_space.hpp"
#include "cli/configurator/mcp_oauth.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/clipboard/clipboard.hpp"
#include "cli/tui/clipboard/url_copy.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "cli/tui/popups/dialog.hpp"
#include "mcp/oauth/http_client.hpp"
#include "mcp/oauth/storage.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::uint16_t kMcpListWidth = 42;
constexpr std::uint16_t kMcpDetailMinWidth = 40;
constexpr std::size_t kShownUrlChars = 96;

bool mcp_active(const ConfiguratorState& state) { return state.selected_pane() == PaneKind::mcp; }

std::vector<SettingsRow> current_mcp_rows(const ConfiguratorState& state) {
  const McpSelection selection = mcp_selected_server(state);
  return flatten_settings_groups(mcp_settings_groups(state.draft.authored, selection.has, selection.index, std::nullopt));
}

void refresh_mcp_after_edit(ConfiguratorState& state) {
  state.draft.mark_edited();
  const std::size_t rows = mcp_row_count(state);
  state.mcp_row_index = rows == 0 ? 0 : std::min(state.mcp_row_index, rows - 1);
  if (!state.draft.authored.mcp_servers.empty())
    state.mcp_server_index = std::min(state.mcp_server_index, state.draft.authored.mcp_servers.size() - 1);
}

std::size_t position_of(const config::AuthoredConfig& layer, std::string_view name) {
  std::size_t position = 0;
  for (const auto& [key, value] : layer.mcp_servers) {
    if (key == name) return position;
    ++position;
  }
  return 0;
}

bool plain_mcp_key(const tk::KeyEvent& key, KeyCodeKind kind) {
  return key.code.kind() == kind && (key.modifiers & ~tk::KeyModifiers::kShift) == 0;
}

bool printable(const tk::KeyEvent& key) {
  return key.code.kind() == KeyCodeKind::Char && (key.modifiers & ~tk::KeyModifiers::kShift) == 0;
}

std::shared_ptr<WorkerOAuthOps> oauth_ops(ConfiguratorState& state) {
  if (!state.mcp_oauth_ops) state.mcp_oauth_ops = std::make_shared<ProductionWorkerOAuthOps>();
  return state.mcp_oauth_ops;
}

void open_error_dialog(ConfiguratorState& state, std::string title, std::string message) {
  state.error_dialog = ConfiguratorState::ErrorDialog{std::move(title), std::move(message), 0};
}

// (copied, text) of a copy of the authorization URL.
std::pair<bool, std::string> copy_mcp_authorization_url(tui::Clipboard* clipboard, std::string_view url) {
  std::string description;
  bool copied = false;
  if (auto valid = tui::validate_clipboard_url(url); !valid) {
    description = valid.error();
  } else if (!clipboard) {
    description = "Clipboard copy failed: no clipboard.";
  } else {
    const tui::ClipboardWriteOutcome outcome = clipboard->copy(url, tui::kUrlCopyCap);
    copied = tui::reports_confirmed_copy(outcome);
    description = tui::clipboard_status_text(outcome);
  }
  return {copied, (copied ? "Copied MCP authorization URL. " : "Could not copy MCP authorization URL. ") + description};
}

// --- the list session of args, pass_env and scopes ---

void close_mcp_list(ConfiguratorState& state, std::string text, StatusKind kind) {
  state.mcp_list_editor.reset();
  set_status_message(state, std::move(text), kind);
}

bool handle_mcp_list_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  ListEditSession& s = *state.mcp_list_editor;
  if (s.entry_input || s.entry_picker) {
    if (key.code.kind() == KeyCodeKind::Esc) return members_editor_close_inline(s);
    if (key.code.kind() == KeyCodeKind::Enter) return members_editor_confirm_inline(s);
    return list_entry_editor_key(s, key);
  }
  switch (key.code.kind()) {
    case KeyCodeKind::Up: return members_editor_previous_row(s);
    case KeyCodeKind::Down: return members_editor_next_row(s);
    case KeyCodeKind::Esc: close_mcp_list(state, "Rolled back MCP list edit.", StatusKind::info); return true;
    case KeyCodeKind::Enter: break;
    default: return false;
  }
  switch (list_focus_class(s).focus) {
    case ListEditorFocus::entry: return false;
    case ListEditorFocus::add: members_editor_open_inline(s, {}); return true;
    case ListEditorFocus::remove: list_delete_selected(s); return true;
    case ListEditorFocus::move_up: list_move_selected_up(s); return true;
    case ListEditorFocus::move_down: list_move_selected_down(s); return true;
    case ListEditorFocus::keep: {
      if (!s.changed()) {
        close_mcp_list(state, "No MCP list changes to keep.", StatusKind::info);
        return true;
      }
      const McpSelection selection = mcp_selected_server(state);
      apply_mcp_list_setting(state.draft.authored, selection.has, selection.index, s.path, s.entries);
      state.mcp_list_editor.reset();
      refresh_mcp_after_edit(state);
      set_status_message(state, "Kept MCP list changes.", StatusKind::success);
      return true;
    }
    case ListEditorFocus::rollback: close_mcp_list(state, "Rolled back MCP list edit.", StatusKind::info); return true;
  }
  return false;
}

// --- the key/value session of env and headers ---

void close_mcp_map(ConfiguratorState& state) {
  state.mcp_map_editor.reset();
  set_status_message(state, "Rolled back MCP key/value edit.", StatusKind::info);
}

bool keep_mcp_map(ConfiguratorState& state) {
  MapEditSession& session = *state.mcp_map_editor;
  auto pairs = validate_key_value_rows(session.rows);
  if (!pairs) {
    set_status_message(state, tui_text::sanitize(pairs.error()), StatusKind::error);
    return true;
  }
  const McpSelection selection = mcp_selected_server(state);
  apply_mcp_map_setting(state.draft.authored, selection.has, selection.index, session.path, *pairs);
  state.mcp_map_editor.reset();
  refresh_mcp_after_edit(state);
  set_status_message(state, "Kept MCP key/value changes.", StatusKind::success);
  return true;
}

bool handle_mcp_map_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  switch (map_edit_key(*state.mcp_map_editor, key, false)) {
    case MapEditAction::handled: return true;
    case MapEditAction::unused: return false;
    case MapEditAction::keep: return keep_mcp_map(state);
    case MapEditAction::rollback: close_mcp_map(state); return true;
  }
  return false;
}

// --- the text editor ---

bool handle_mcp_text_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  InlineValueEdit& editor = *state.mcp_text_editor;
  switch (inline_edit_key(editor, key)) {
    case InlineEditAction::handled: return true;
    case InlineEditAction::unused: return false;
    case InlineEditAction::rollback:
      state.mcp_text_editor.reset();
      set_status_message(state, "Rolled back MCP edit.", StatusKind::info);
      return true;
    case InlineEditAction::commit: break;
  }
  if (!editor.input.changed()) {
    state.mcp_text_editor.reset();
    set_status_message(state, "No MCP changes to keep.", StatusKind::info);
    return true;
  }
  const McpSelection selection = mcp_selected_server(state);
  if (auto refusal =
          validate_mcp_text_setting(state.draft.authored, selection.has, selection.index, editor.path, editor.input.text())) {
    set_status_message(state, tui_text::sanitize(*refusal), StatusKind::error);
    return true;
  }
  const std::string path = editor.path;
  const std::string text(base::trim_ascii(editor.input.text(), base::kLineSpace));
  state.mcp_text_editor.reset();
  apply_mcp_text_setting(state.draft.authored, selection.has, selection.index, path, text);
  // A renamed server stays the selected one.
  if (path == "mcp.server") state.mcp_server_index = position_of(state.draft.authored, text);
  refresh_mcp_after_edit(state);
  set_status_message(state, "Kept MCP changes.", StatusKind::success);
  return true;
}

}  // namespace

McpSelection mcp_selected_server(const ConfiguratorState& state) {
  const std::size_t count = state.draft.authored.mcp_servers.size();
  if (count == 0) return {};
  return {true, std::min(state.mcp_server_index, count - 1)};
}

bool mcp_editor_open(const ConfiguratorState& state) {
  return state.mcp_text_editor || state.mcp_list_editor || state.mcp_map_editor;
}

std::size_t mcp_row_count(const ConfiguratorState& state) { return current_mcp_rows(state).size(); }

bool mcp_activate(ConfiguratorState& state) {
  if (!mcp_active(state) || mcp_editor_open(state)) return false;
  const McpSelection selection = mcp_selected_server(state);
  if (!state.mcp_settings_focus) {
    if (!selection.has) return false;
    state.mcp_settings_focus = true;
    return true;
  }
  if (!selection.has) return false;
  const std::vector<SettingsRow> rows = current_mcp_rows(state);
  if (rows.empty()) return false;
  const SettingsRow& row = rows[std::min(state.mcp_row_index, rows.size() - 1)];
  const config::AuthoredConfig& layer = state.draft.authored;
  switch (row.kind) {
    case SettingsRowKind::text:
    case SettingsRowKind::number: {
      InlineValueEdit editor = open_inline_value_edit(row);
      if (auto secret = mcp_secret_prefill(layer, selection.has, selection.index, row.path))
        editor.input = SingleLineInput(*secret);
      state.mcp_text_editor = std::move(editor);
      return true;
    }
    case SettingsRowKind::list:
      if (row.path != "mcp.stdio.args" && row.path != "mcp.stdio.pass_env" && row.path != "mcp.oauth.scopes") return false;
      state.mcp_list_editor =
          new_list_edit_session(row.path, row.label, mcp_list_prefill(layer, selection.has, selection.index, row.path), 5);
      return true;
    case SettingsRowKind::map:
      if (state.mcp_map_editor || (row.path != "mcp.stdio.env" && row.path != "mcp.http.headers")) return false;
      state.mcp_map_editor =
          new_map_edit_session(row.path, row.label, mcp_map_prefill(layer, selection.has, selection.index, row.path));
      return true;
    case SettingsRowKind::note: return false;
    case SettingsRowKind::choice:
    case SettingsRowKind::toggle: {
      if (row.path == "mcp.oauth.start") {
        start_mcp_oauth_login(state);
        return true;
      }
      const McpChangeConfirmation reason = mcp_change_confirmation(layer, selection.has, selection.index, row.path);
      if (reason == McpChangeConfirmation::none) {
        cycle_mcp_setting(state.draft.authored, selection.has, selection.index, row.path);
        refresh_mcp_after_edit(state);
        return true;
      }
      const std::string name = *selected_mcp_server_name(layer, selection.has, selection.index);
      state.mcp_change_dialog =
          ConfiguratorState::McpChangeDialog{layer.mcp_servers.at(name), name, row.path, selection.index, reason, 1};
      return true;
    }
  }
  return false;
}

bool open_new_mcp_server_input(ConfiguratorState& state) {
  if (state.new_mcp_server_input) return false;
  state.new_mcp_server_input.emplace(next_mcp_server_name(state.draft.authored));
  // Opened with its text as typed: changes are measured from empty.
  state.new_mcp_server_input->opened_with.clear();
  return true;
}

bool mcp_request_delete_server(ConfiguratorState& state) {
  const McpSelection selection = mcp_selected_server(state);
  const auto name = selected_mcp_server_name(state.draft.authored, selection.has, selection.index);
  if (!name) return false;
  state.mcp_change_dialog = ConfiguratorState::McpChangeDialog{state.draft.authored.mcp_servers.at(*name), *name,
                                                               std::nullopt, selection.index,
                                                               McpChangeConfirmation::delete_server, 1};
  return true;
}

bool start_mcp_oauth_login(ConfiguratorState& state) {
  if (state.mcp_oauth || state.mcp_oauth_overwrite) return false;
  const McpSelection selection = mcp_selected_server(state);
  auto target = mcp_oauth_login_target(state.draft.authored, selection.has, selection.index);
  if (!target) {
    set_status_message(state, "Select an HTTP MCP server with OAuth auth first.", StatusKind::error);
    return true;
  }
  auto stored = oauth_ops(state)->stored_credentials_available(target->server, target->config);
  if (stored && !*stored) {
    start_mcp_oauth_session(state, std::move(target->server), std::move(target->config));
    return true;
  }
  std::string key_name = mcp::oauth::effective_auth_key_name(target->server, target->config);
  state.mcp_oauth_overwrite = ConfiguratorState::McpOAuthOverwrite{std::move(target->server), std::move(target->config),
                                                                   std::move(key_name), 1, stored.has_value()};
  return true;
}

void start_mcp_oauth_session(ConfiguratorState& state, std::string server, config::McpServerConfig config) {
  // A running login is dropped first, which stops its worker.
  state.mcp_oauth.reset();
  state.mcp_oauth = McpOAuthSession::start(std::move(server), std::move(config), oauth_ops(state));
}

bool poll_mcp_oauth_worker(ConfiguratorState& state) {
  if (!state.mcp_oauth) return false;
  bool changed = false;
  while (auto event = state.mcp_oauth->poll()) {
    switch (event->kind) {
      case McpOAuthEvent::Kind::authorization_url: changed = true; continue;
      case McpOAuthEvent::Kind::disconnected:
        state.mcp_oauth.reset();
        open_error_dialog(state, "MCP OAuth Error", "MCP OAuth worker stopped before returning a result.");
        return true;
      case McpOAuthEvent::Kind::completed: {
        const std::string name = state.mcp_oauth->server_name();
        state.mcp_oauth.reset();
        set_status_message(state,
                           "MCP server '" + name + "' is logged in; " +
                               (event->token_already_available ? "token is available" : "authorization completed") + ".",
                           StatusKind::success);
        return true;
      }
      case McpOAuthEvent::Kind::failed:
        open_error_dialog(state, "MCP OAuth Error", event->message);
        return true;
    }
  }
  return changed;
}

void open_pending_mcp_authorization_url(ConfiguratorState& state) {
  if (!state.mcp_oauth) return;
  const auto url = state.mcp_oauth->take_pending_open();
  if (!url) return;
  std::string open_error;
  if (auto valid = tui::validate_clipboard_url(*url); !valid) {
    open_error = "MCP authorization URL is invalid: " + valid.error();
  } else if (!state.open_url) {
    open_error = "Failed to open MCP authorization URL: no browser";
  } else if (auto opened = state.open_url(*url); !opened) {
    open_error = "Failed to open MCP authorization URL: " + opened.error();
  } else {
    set_status_message(state, "Opened MCP authorization URL.", StatusKind::info);
    return;
  }
  const auto [copied, text] = copy_mcp_authorization_url(state.clipboard, *url);
  set_status_message(state, tui_text::sanitize(open_error + " " + text), copied ? StatusKind::info : StatusKind::error);
}

bool mcp_oauth_dialog_text_input(ConfiguratorState& state, std::string_view text) {
  if (!state.mcp_oauth) return false;
  state.mcp_oauth->set_callback_input_text(text);
  return true;
}

bool handle_mcp_oauth_overwrite_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!state.mcp_oauth_overwrite) return false;
  auto& dialog = *state.mcp_oauth_overwrite;
  switch (tui::confirm_two_choice_key(dialog.selected, key)) {
    case 0: {
      auto taken = std::move(*state.mcp_oauth_overwrite);
      state.mcp_oauth_overwrite.reset();
      start_mcp_oauth_session(state, std::move(taken.server), std::move(taken.target));
      return true;
    }
    case 1:
      state.mcp_oauth_overwrite.reset();
      set_status_message(state, "Cancelled MCP OAuth login.", StatusKind::info);
      return true;
    case 2: return true;
    default: return false;
  }
}

bool handle_mcp_change_confirmation_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!state.mcp_change_dialog) return false;
  auto& dialog = *state.mcp_change_dialog;
  switch (tui::confirm_two_choice_key(dialog.selected, key)) {
    case 0: {
      const auto taken = std::move(*state.mcp_change_dialog);
      state.mcp_change_dialog.reset();
      config::AuthoredConfig& layer = state.draft.authored;
      if (!layer.mcp_servers.contains(taken.name)) return true;
      if (!taken.path) {
        layer.mcp_servers.erase(taken.name);
        state.mcp_settings_focus = false;
        state.mcp_row_index = 0;
        refresh_mcp_after_edit(state);
        set_status_message(state, "Deleted MCP server " + taken.name + ".", StatusKind::success);
        return true;
      }
      cycle_mcp_setting(layer, true, position_of(layer, taken.name), *taken.path);
      refresh_mcp_after_edit(state);
      return true;
    }
    case 1: state.mcp_change_dialog.reset(); return true;
    case 2: return true;
    default: return false;
  }
}

bool handle_error_dialog_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!state.error_dialog) return false;
  auto& dialog = *state.error_dialog;
  const std::size_t last = std::max<std::size_t>(1, wrap_words(dialog.message, 60).size()) - 1;
  const std::size_t before = dialog.scroll;
  switch (key.code.kind()) {
    case KeyCodeKind::Enter:
    case KeyCodeKind::Esc: state.error_dialog.reset(); return true;
    case KeyCodeKind::Up: dialog.scroll = dialog.scroll > 0 ? dialog.scroll - 1 : 0; break;
    case KeyCodeKind::Down: dialog.scroll = std::min(last, dialog.scroll + 1); break;
    case KeyCodeKind::Home: dialog.scroll = 0; break;
    case KeyCodeKind::PageUp: dialog.scroll = dialog.scroll > 10 ? dialog.scroll - 10 : 0; break;
    case KeyCodeKind::PageDown: dialog.scroll = std::min(last, dialog.scroll + 10); break;
    default: return false;
  }
  return dialog.scroll != before;
}

bool handle_mcp_oauth_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!state.mcp_oauth) return false;
  McpOAuthSession& session = *state.mcp_oauth;
  if (session.focus() == 1) {
    if (key_matches_default(key, "configurator-mcp-oauth-clear-callback")) return session.clear_callback_input();
    if (printable(key) || key.code.kind() == KeyCodeKind::Backspace || key.code.kind() == KeyCodeKind::Left ||
        key.code.kind() == KeyCodeKind::Right || key.code.kind() == KeyCodeKind::Delete)
      return session.callback_input_handle_key(key);
  }
  switch (key.code.kind()) {
    case KeyCodeKind::Enter:
      if (session.focus() == 0) {
        if (!session.authorization_url()) return false;
        const auto [copied, text] = copy_mcp_authorization_url(state.clipboard, *session.authorization_url());
        set_status_message(state, tui_text::sanitize(text), copied ? StatusKind::info : StatusKind::error);
        return true;
      }
      return session.submit_pasted_redirect();
    case KeyCodeKind::Up:
    case KeyCodeKind::BackTab: return session.focus_previous();
    case KeyCodeKind::Down:
    case KeyCodeKind::Tab: return session.focus_next();
    case KeyCodeKind::Esc:
      state.mcp_oauth.reset();
      set_status_message(state, "Cancelled MCP OAuth login.", StatusKind::info);
      return true;
    default: return false;
  }
}

bool handle_new_mcp_server_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!mcp_active(state) || !state.new_mcp_server_input) return false;
  const tui::DialogKeyAction action = tui::dialog_key_action(key, 1, 0);
  if (key.code.kind() == KeyCodeKind::Esc || action.key == tui::DialogKey::cancel) {
    state.new_mcp_server_input.reset();
    return true;
  }
  if (key.code.kind() != KeyCodeKind::Enter) return state.new_mcp_server_input->handle_key(key);
  auto checked = validate_new_mcp_server_name(state.draft.authored, std::nullopt, state.new_mcp_server_input->text());
  if (!checked) {
    set_status_message(state, tui_text::sanitize(checked.error()), StatusKind::error);
    return true;
  }
  state.new_mcp_server_input.reset();
  state.draft.authored.mcp_servers.insert_or_assign(*checked, default_mcp_server());
  state.mcp_server_index = position_of(state.draft.authored, *checked);
  state.mcp_settings_focus = true;
  state.mcp_row_index = 0;
  state.pane_focus = true;
  refresh_mcp_after_edit(state);
  return true;
}

bool handle_mcp_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!mcp_active(state)) return false;
  if (state.mcp_text_editor) return handle_mcp_text_key(state, key);
  if (state.mcp_list_editor) return handle_mcp_list_key(state, key);
  if (state.mcp_map_editor) return handle_mcp_map_key(state, key);
  return false;
}

bool handle_mcp_pane_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (!mcp_active(state) || mcp_editor_open(state) || !state.pane_focus) return false;
  if (key_matches_default(key, "configurator-mcp-new")) return open_new_mcp_server_input(state);
  if (key_matches_default(key, "configurator-mcp-delete")) return mcp_request_delete_server(state);
  const McpSelection selection = mcp_selected_server(state);
  if (plain_mcp_key(key, KeyCodeKind::Right)) {
    if (!selection.has || state.mcp_settings_focus) return false;
    state.mcp_settings_focus = true;
    return true;
  }
  if (plain_mcp_key(key, KeyCodeKind::Left) && state.mcp_settings_focus) {
    state.mcp_settings_focus = false;
    return true;
  }
  if (plain_mcp_key(key, KeyCodeKind::Up) || plain_mcp_key(key, KeyCodeKind::Down)) {
    const bool down = key.code.kind() == KeyCodeKind::Down;
    std::size_t& index = state.mcp_settings_focus ? state.mcp_row_index : state.mcp_server_index;
    const std::size_t count = state.mcp_settings_focus ? mcp_row_count(state) : state.draft.authored.mcp_servers.size();
    if (count == 0) return false;
    index = std::min(index, count - 1);
    if (down && index + 1 < count) {
      ++index;
      return true;
    }
    if (!down && index > 0) {
      --index;
      return true;
    }
    return false;
  }
  if (key_matches_default(key, "configurator-setting-toggle")) return mcp_activate(state);
  return false;
}

bool mcp_text_input(ConfiguratorState& state, std::string_view text) {
  if (!mcp_active(state)) return false;
  if (state.new_mcp_server_input) return state.new_mcp_server_input->insert_text(text);
  if (state.mcp_text_editor && state.mcp_text_editor->focus == 0) return state.mcp_text_editor->input.insert_text(text);
  if (state.mcp_list_editor) return members_editor_text_input(*state.mcp_list_editor, text);
  if (state.mcp_map_editor && state.mcp_map_editor->cell_edit)
    return state.mcp_map_editor->cell_edit->input.insert_text(text);
  return false;
}

// --- drawing ---

namespace {

tk::Style mcp_selected_style(const Theme& theme) { return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold); }

void draw_mcp_lines(std::vector<tk::Line> lines, std::string_view title, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                std::uint16_t scroll) {
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  paragraph.block = tui::window_titled_block(title, theme);
  paragraph.scroll = tk::ScrollOffset{scroll, 0};
  paragraph.render(area, buffer);
}

void render_server_list(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const McpSelection selection = mcp_selected_server(state);
  const std::size_t cut = area.width > 11 ? area.width - 11u : 0u;
  std::vector<tk::Line> lines;
  std::optional<std::size_t> selected_line;
  std::size_t position = 0;
  for (const auto& [name, server] : state.draft.authored.mcp_servers) {
    const bool selected = selection.has && position++ == selection.index;
    tk::Style style = theme.to_style(ThemeToken::body);
    if (selected) {
      style = mcp_selected_style(theme);
      if (state.mcp_settings_focus) style.add_modifier.insert(tk::Modifier::kDim);
      selected_line = lines.size();
    }
    const std::string summary = std::holds_alternative<config::McpHttpTransport>(server.transport.v) ? "http" : "stdio";
    lines.push_back(line_of({{first_chars(std::string(selected ? "> " : "  ") + "  " + tui_text::sanitize(name), cut), style},
                             {" ", {}},
                             {summary, theme.to_style(ThemeToken::muted)}}));
  }
  if (lines.empty()) lines.push_back(line_of({{"Press N to add a server.", theme.to_style(ThemeToken::muted)}}));
  const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, area.height);
  const std::size_t total = lines.size();
  draw_mcp_lines(std::move(lines), "MCP Servers", area, buffer, theme, offset);
  tui::render_block_scrollbar(area, total, offset, area.height >= 2 ? area.height - 2u : 0u, buffer, theme);
}

void render_settings_table(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme) {
  const McpSelection selection = mcp_selected_server(state);
  const std::vector<SettingsGroup> groups = mcp_settings_groups(
      state.draft.authored, selection.has, selection.index,
      state.mcp_settings_focus ? std::optional<std::size_t>(state.mcp_row_index) : std::nullopt);
  const std::size_t w = area.width;
  const std::size_t label_width = std::max<std::size_t>(14, w / 3);
  const std::size_t value_width = w > label_width + 8 ? w - label_width - 8 : 0;
  const std::size_t cut = w >= 3 ? w - 3 : 0;
  std::vector<tk::Line> lines;
  std::optional<std::size_t> selected_line;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (g > 0) lines.emplace_back();
    lines.push_back(line_of({{first_chars(groups[g].title, cut), with(theme.to_style(ThemeToken::body), tk::Modifier::kBold)}}));
    for (const SettingsRow& row : groups[g].rows) {
      std::string label = first_chars(row.label, label_width);
      label.append(label_width - char_count(label), ' ');
      const tk::Style label_style = row.selected ? mcp_selected_style(theme) : theme.to_style(ThemeToken::body);
      const tk::Style value_style = row.selected ? mcp_selected_style(theme) : theme.to_style(ThemeToken::muted);
      if (row.selected) selected_line = lines.size();
      lines.push_back(line_of({{std::string(row.selected ? "> " : "  ") + "  " + label, label_style},
                               {first_chars(tui_text::sanitize(row.value), value_width), value_style}}));
    }
  }
  const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, area.height);
  const std::size_t total = lines.size();
  draw_mcp_lines(std::move(lines), "Server Settings", area, buffer, theme, offset);
  tui::render_block_scrollbar(area, total, offset, area.height >= 2 ? area.height - 2u : 0u, buffer, theme);
}

tui::DialogState two_choice(std::string title, std::vector<tk::Line> body, std::string yes, std::string yes_text,
                            std::uint64_t selected) {
  tui::DialogState d;
  d.title = std::move(title);
  d.body = std::move(body);
  d.choices = {{std::move(yes), std::move(yes_text), true}, {"Cancel", "Keep things as they are.", false}};
  d.selected = selected;
  return d;
}

tk::Line dialog_button(std::string_view label, bool focused, const Theme& theme) {
  return line_of({{"[" + std::string(label) + "]", focused ? mcp_selected_style(theme) : theme.to_style(ThemeToken::body)}});
}

void render_oauth_dialog(const McpOAuthSession& session, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                         std::optional<tk::Position>& cursor) {
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  std::vector<tk::Line> lines;
  lines.push_back(line_of({{"Server: ", muted}, {tui_text::sanitize(session.server_name()), body}}));
  lines.push_back(line_of({{"OAuth helper: ", muted}, {session.redirect_label(), muted}}));
  lines.emplace_back();
  std::optional<std::size_t> callback_line;
  if (!session.ready()) {
    lines.push_back(line_of({{"Starting MCP OAuth login...", body}}));
    lines.push_back(line_of({{"Esc cancels.", muted}}));
  } else {
    lines.push_back(line_of({{"Open this authorization URL in a browser.", body}}));
    lines.push_back(line_of({{first_chars(tui_text::sanitize(*session.authorization_url()), kShownUrlChars),
                              theme.to_style(ThemeToken::accent)}}));
    lines.push_back(dialog_button("Copy URL", session.focus() == 0, theme));
    lines.emplace_back();
    lines.push_back(line_of({{"Redirect URI: ", muted},
                             {first_chars(tui_text::sanitize(*session.redirect_uri()), kShownUrlChars), body}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Paste the final redirected URL:", muted}}));
    callback_line = lines.size();
    lines.push_back(line_of({{"Callback URL: ", muted}}));
    lines.emplace_back();
    lines.push_back(dialog_button(session.completing() ? "Connecting..." : "Connect", session.focus() == 2, theme));
    lines.push_back(line_of({{"Up/Down changes focus. Enter activates. Esc cancels.", muted}}));
  }
  const tk::Rect rect = modal_area(area, 88, lines.size() + 2);
  const tk::Rect inner = render_modal("MCP OAuth", std::move(lines), rect, buffer, theme);
  if (!callback_line || inner.width <= 14 || *callback_line >= inner.height) return;
  const auto y = static_cast<std::uint16_t>(inner.y + *callback_line);
  const auto x = static_cast<std::uint16_t>(inner.x + 14);
  const auto width = static_cast<std::uint16_t>(inner.right() - x);
  const SingleLineInput& input = session.callback_input();
  if (input.text().empty()) {
    buffer.set_stringn(x, y, "paste redirect URL", width, muted);
    if (session.focus() == 1) cursor = tk::Position{x, y};
    return;
  }
  std::optional<tk::Position> input_cursor;
  draw_input(input, x, y, width, buffer, theme, input_cursor);
  if (session.focus() == 1) cursor = input_cursor;
}

}  // namespace

void render_mcp_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                     std::optional<tk::Position>& cursor) {
  const auto columns = render_pane_frame(
      "MCP", {{{"N"}, "New"}, {{"D"}, "Delete"}, {{"Left/Right"}, "Focus"}, {{"Enter", "Space"}, "Change"}},
      state.pane_focus, false, kMcpListWidth, kMcpDetailMinWidth, area, buffer, theme);
  if (!columns) return;
  const auto [list, detail] = *columns;
  if (list.width > 0) render_server_list(state, list, buffer, theme);
  if (detail.width == 0) return;
  if (!mcp_selected_server(state).has) {
    draw_mcp_lines({line_of({{"Press N to add an MCP server.", theme.to_style(ThemeToken::muted)}})}, "Server Settings", detail,
               buffer, theme, 0);
  } else if (state.mcp_text_editor) {
    render_inline_editor(*state.mcp_text_editor, detail, buffer, theme, cursor);
  } else if (state.mcp_list_editor) {
    render_list_editor(*state.mcp_list_editor, detail, buffer, theme, cursor);
  } else if (state.mcp_map_editor) {
    render_map_editor(*state.mcp_map_editor, detail, buffer, theme, cursor);
  } else {
    render_settings_table(state, detail, buffer, theme);
  }
}

bool mcp_overlay_open(const ConfiguratorState& state) {
  return state.error_dialog || state.mcp_oauth || state.mcp_oauth_overwrite || state.mcp_change_dialog ||
         state.new_mcp_server_input;
}

void render_mcp_overlays(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                         std::optional<tk::Position>& cursor) {
  const tk::Style body = theme.to_style(ThemeToken::body);
  if (state.mcp_oauth) {
    cursor.reset();
    render_oauth_dialog(*state.mcp_oauth, area, buffer, theme, cursor);
  }
  if (state.mcp_oauth_overwrite) {
    cursor.reset();
    const auto& o = *state.mcp_oauth_overwrite;
    std::vector<tk::Line> lines;
    lines.push_back(line_of({{o.credentials_known ? "MCP server '" + tui_text::sanitize(o.server) +
                                                        "' already has stored OAuth credentials under '" +
                                                        tui_text::sanitize(o.auth_key_name) + "'."
                                                  : "Could not check the stored OAuth credentials of MCP server '" +
                                                        tui_text::sanitize(o.server) + "' (auth key '" +
                                                        tui_text::sanitize(o.auth_key_name) + "').",
                              body}}));
    lines.push_back(line_of({{"A new login replaces them.", body}}));
    tui::render_dialog(two_choice("Overwrite OAuth credentials?", std::move(lines), "Overwrite",
                                  "Log in again and replace the stored credentials.", o.selected),
                       area, buffer, theme, ThemeToken::warning);
  }
  if (state.mcp_change_dialog) {
    cursor.reset();
    const auto& c = *state.mcp_change_dialog;
    const bool deleting = !c.path;
    std::vector<tk::Line> lines;
    lines.push_back(line_of({{"MCP server '" + tui_text::sanitize(c.name) + "': " + std::string(mcp_change_reason(c.reason)) +
                                  (deleting ? "?" : "? The settings of the current choice are discarded."),
                              body}}));
    if (c.reason == McpChangeConfirmation::transport)
      lines.push_back(line_of({{"The new transport starts from the example at " + std::string(kMcpExampleHost) + ".",
                                theme.to_style(ThemeToken::muted)}}));
    tui::render_dialog(two_choice("Confirm MCP change", std::move(lines), deleting ? "Delete" : "Change",
                                  deleting ? "Remove the server from the configuration." : "Discard and switch.",
                                  c.selected),
                       area, buffer, theme, ThemeToken::warning);
  }
  if (state.new_mcp_server_input) {
    cursor.reset();
    const tk::Style muted = theme.to_style(ThemeToken::muted);
    std::vector<tk::Line> lines = {line_of({{"Server name", body}}), tk::Line{}, line_of({{"Name: ", muted}}), tk::Line{},
                                   line_of({{"Enter", theme.to_style(ThemeToken::accent)}, {" OK  ", body},
                                            {"Esc", theme.to_style(ThemeToken::accent)}, {" Cancel", body}})};
    const tk::Rect rect = modal_area(area, 54, lines.size());
    const tk::Rect inner = render_modal("New MCP Server", std::move(lines), rect, buffer, theme);
    if (inner.height > 2 && inner.width > 7)
      draw_input(*state.new_mcp_server_input, static_cast<std::uint16_t>(inner.x + 6),
                 static_cast<std::uint16_t>(inner.y + 2), static_cast<std::uint16_t>(inner.width - 6), buffer, theme,
                 cursor);
  }
  if (state.error_dialog) {
    cursor.reset();
    const auto& e = *state.error_dialog;
    std::vector<tk::Line> lines;
    const std::vector<std::string> wrapped = wrap_words(tui_text::sanitize(e.message), 60);
    for (std::size_t i = std::min(e.scroll, wrapped.size()); i < wrapped.size(); ++i)
      lines.push_back(line_of({{wrapped[i], theme.to_style(ThemeToken::error)}}));
    lines.emplace_back();
    lines.push_back(line_of({{"Enter or Esc closes.", theme.to_style(ThemeToken::muted)}}));
    render_modal(e.title, std::move(lines), modal_area(area, 64, std::min<std::size_t>(wrapped.size(), 20) + 2), buffer,
                 theme);
  }
}

}  // namespace ow::cli::configurator
