#include "cli/configurator/daemon_pane.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/text_space.hpp"
#include "cli/configurator/data_pane.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/toggle_panes.hpp"
#include "cli/configurator/tui_pane.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "config/daemon.hpp"
#include "config/model_groups.hpp"
#include "core/options/model_selection.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "tui_kit/widgets/block.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;

constexpr std::string_view kDefaultFacet = "daemon.active_session.default_facet";
constexpr std::string_view kDefaultExecFacet = "daemon.active_session.default_exec_facet";
constexpr std::string_view kSecretWords = "daemon.permissions.secret_words";
constexpr std::string_view kSecretFiles = "daemon.permissions.secret_files";
constexpr std::string_view kDisabledTools = "daemon.disabled_tools";
constexpr std::uint32_t kMaxDenialsStep = 10;
constexpr std::uint32_t kDefaultMaxToolTurns = 1000;
constexpr std::uint32_t kMaxCompactionRetries = 5;
constexpr std::uint32_t kDefaultCompactionRetries = 2;
constexpr std::uint16_t kDaemonListWidth = 59;

struct DaemonRowSpec {
  std::string_view group;
  std::string_view label;
  std::string_view path;
  SettingsRowKind kind;
};

constexpr std::array<DaemonRowSpec, 41> kDaemonRows{{
    {"Substitution", "Command substitution", "config_command_substitution", SettingsRowKind::toggle},
    {"Session", "Default facet", kDefaultFacet, SettingsRowKind::choice},
    {"Session", "Default exec facet", kDefaultExecFacet, SettingsRowKind::choice},
    {"Permissions", "Permission matcher", "daemon.default_permission_matcher", SettingsRowKind::choice},
    {"Permissions", "Secret words", kSecretWords, SettingsRowKind::list},
    {"Permissions", "Secret files", kSecretFiles, SettingsRowKind::list},
    {"  Autonomous Config", "Classifier model", "daemon.autonomous.classifier_model", SettingsRowKind::text},
    {"  Autonomous Config", "Classifier rules", "daemon.autonomous.classifier_rules", SettingsRowKind::text},
    {"  Autonomous Config", "Max denials", "daemon.autonomous.max_consecutive_denials", SettingsRowKind::number},
    {"Notifications", "Trigger turn", "daemon.notifications.trigger_turn", SettingsRowKind::toggle},
    {"Notifications", "Trigger types", "daemon.notifications.trigger_types", SettingsRowKind::text},
    {"Notifications", "Auto-drain", "daemon.notifications.auto_drain_notifications", SettingsRowKind::toggle},
    {"Shell", "Command", "daemon.agent_behavior.shell.command", SettingsRowKind::choice},
    {"Shell", "Init script", "daemon.agent_behavior.shell.init_script", SettingsRowKind::text},
    {"Conversations", "Disable context clear", "daemon.disable_context_clear", SettingsRowKind::toggle},
    {"Behavior", "Send session and conversation headers", "daemon.send_session_header", SettingsRowKind::toggle},
    {"Behavior", "Language servers", "daemon.lsp.enabled", SettingsRowKind::toggle},
    {"Behavior", "Scratch Space", "daemon.scratch_space", SettingsRowKind::toggle},
    {"Behavior", "Cache warming", "daemon.cache_warming", SettingsRowKind::choice},
    {"Behavior", "Spice level", "daemon.spice_level", SettingsRowKind::choice},
    {"Behavior", "Cache warming refresh limit", "daemon.cache_warming_refresh_limit_enabled", SettingsRowKind::toggle},
    {"Behavior", "Max main refreshes", "daemon.cache_warming_max_refreshes", SettingsRowKind::number},
    {"Behavior", "Max subagent refreshes", "daemon.cache_warming_max_refreshes_subagent", SettingsRowKind::number},
    {"Web", "HTTP proxy", "daemon.web.http_proxy", SettingsRowKind::text},
    {"Web", "HTTPS proxy", "daemon.web.https_proxy", SettingsRowKind::text},
    {"Web", "Disallow HTTP fetch", "daemon.web.web_fetch_disallow_http", SettingsRowKind::toggle},
    {"Web", "Follow config symlinks", "daemon.follow_symlinks_for_configs", SettingsRowKind::toggle},
    {"Logging", "Log level", "daemon.log_level", SettingsRowKind::choice},
    {"Logging", "Provider autopsy", "daemon.logging.provider_autopsy", SettingsRowKind::toggle},
    {"Logging", "Provider request diagnostics", "daemon.logging.provider_request_diagnostics", SettingsRowKind::toggle},
    {"Logging", "Persist system prompts", "daemon.logging.persist_system_prompts", SettingsRowKind::toggle},
    {"Goal Driver", "Plan handoff activates goal mode", "daemon.goal_driver.plan_handoff_activate_goal",
     SettingsRowKind::toggle},
    {"Goal Driver", "Model goal auto-accept", "daemon.goal_driver.agent_goal_auto_accept", SettingsRowKind::toggle},
    {"Goal Driver", "Max automatic continuations per goal (0 disables)", "daemon.goal_driver.max_continuations_per_goal",
     SettingsRowKind::number},
    {"Goal Driver", "Max agent resumes per blocked goal (0 disables)", "daemon.goal_driver.max_agent_resumes_per_goal",
     SettingsRowKind::number},
    {"Limits", "Max tool turns", "daemon.max_tool_turns", SettingsRowKind::number},
    {"Limits", "Compaction retries", "daemon.compaction_max_retries", SettingsRowKind::number},
    {"Limits", "Max concurrent subagents", "daemon.max_concurrent_subagents", SettingsRowKind::number},
    {"Limits", "Disabled tools", kDisabledTools, SettingsRowKind::list},
    {"Manual", "Hook files", "daemon.hooks", SettingsRowKind::note},
    {"Manual", "Plugins", "daemon.plugins", SettingsRowKind::note},
}};

std::string daemon_on_off(bool value) { return value ? "on" : "off"; }
std::string daemon_joined_or_unset(const std::vector<std::string>& items) {
  return items.empty() ? "<unset>" : join_with_commas(items);
}

std::string matcher_label(config::PermissionMatcherKind kind) {
  switch (kind) {
    case config::PermissionMatcherKind::standard: return "standard";
    case config::PermissionMatcherKind::bypass: return "bypass";
    case config::PermissionMatcherKind::bypass_plus: return "bypass+";
    case config::PermissionMatcherKind::autonomous: return "autonomous";
  }
  return "standard";
}

std::string cache_warming_text(config::CacheWarmingPolicy policy) {
  switch (policy) {
    case config::CacheWarmingPolicy::always: return "always";
    case config::CacheWarmingPolicy::when_waiting: return "when_waiting";
    case config::CacheWarmingPolicy::never: return "never";
  }
  return "when_waiting";
}

std::string log_level_text(config::DaemonLogLevel level) {
  switch (level) {
    case config::DaemonLogLevel::error: return "error";
    case config::DaemonLogLevel::warn: return "warn";
    case config::DaemonLogLevel::info: return "info";
    case config::DaemonLogLevel::debug: return "debug";
    case config::DaemonLogLevel::trace: return "trace";
  }
  return "info";
}

// The blocks the rows read, each the layer's or its defaults when absent.
struct DaemonBlocks {
  explicit DaemonBlocks(const config::AuthoredConfig& layer)
      : layer(layer),
        d(layer.daemon.value_or(config::DaemonConfig{})),
        session(layer.active_session.value_or(config::SessionConfig{})),
        permissions(layer.permissions.value_or(config::PermissionSettingsConfig{})),
        autonomous(layer.autonomous_permission_matcher.value_or(config::AuthoredAutonomousPermissionMatcherConfig{})),
        notifications(layer.notifications.value_or(config::NotificationsConfig{})),
        shell(layer.agent_behavior.value_or(config::AgentBehavior{}).shell),
        web(d.web.value_or(config::WebConfig{})) {}
  const config::AuthoredConfig& layer;
  config::DaemonConfig d;
  config::SessionConfig session;
  config::PermissionSettingsConfig permissions;
  config::AuthoredAutonomousPermissionMatcherConfig autonomous;
  config::NotificationsConfig notifications;
  config::ShellConfig shell;
  config::WebConfig web;
};

// The value shown for a path.
std::string daemon_value_text(const DaemonBlocks& blocks, std::string_view path) {
  const auto& [layer, d, session, permissions, autonomous, notifications, shell, web] = blocks;
  if (path == "config_command_substitution") return daemon_on_off(layer.config_command_substitution == true);
  if (path == kDefaultFacet) return session.default_facet.value_or("<unset>");
  if (path == kDefaultExecFacet) return session.default_exec_facet.value_or("<unset>");
  if (path == "daemon.default_permission_matcher")
    return matcher_label(layer.default_permission_matcher.value_or(config::PermissionMatcherKind::standard));
  if (path == kSecretWords) return daemon_joined_or_unset(permissions.secret_words);
  if (path == kSecretFiles) return daemon_joined_or_unset(permissions.secret_files);
  if (path == "daemon.autonomous.classifier_model") return autonomous.classifier_model.value_or("<fallback>");
  if (path == "daemon.autonomous.classifier_rules") return autonomous.classifier_rules.value_or("<unset>");
  if (path == "daemon.autonomous.max_consecutive_denials") return std::to_string(autonomous.max_consecutive_denials);
  if (path == "daemon.notifications.trigger_turn") return daemon_on_off(notifications.trigger_turn);
  if (path == "daemon.notifications.trigger_types") return daemon_joined_or_unset(notifications.trigger_types);
  if (path == "daemon.notifications.auto_drain_notifications") return daemon_on_off(notifications.auto_drain_notifications);
  if (path == "daemon.agent_behavior.shell.command")
    return shell.command == config::ShellCommand::powershell ? "powershell" : "bash";
  if (path == "daemon.agent_behavior.shell.init_script") return shell.init_script.value_or("<unset>");
  if (path == "daemon.disable_context_clear") return daemon_on_off(d.disable_context_clear);
  if (path == "daemon.send_session_header") return daemon_on_off(d.send_session_header);
  if (path == "daemon.lsp.enabled") return daemon_on_off(d.lsp.enabled);
  if (path == "daemon.scratch_space") return daemon_on_off(d.scratch_space);
  if (path == "daemon.cache_warming") return cache_warming_text(d.cache_warming);
  if (path == "daemon.spice_level") return std::to_string(static_cast<int>(d.spice_level));
  if (path == "daemon.cache_warming_refresh_limit_enabled") return daemon_on_off(d.cache_warming_refresh_limit_enabled);
  if (path == "daemon.cache_warming_max_refreshes") return std::to_string(d.cache_warming_max_refreshes);
  if (path == "daemon.cache_warming_max_refreshes_subagent") return std::to_string(d.cache_warming_max_refreshes_subagent);
  if (path == "daemon.web.http_proxy") return web.http_proxy.value_or("<unset>");
  if (path == "daemon.web.https_proxy") return web.https_proxy.value_or("<unset>");
  if (path == "daemon.web.web_fetch_disallow_http") return daemon_on_off(web.web_fetch_disallow_http);
  if (path == "daemon.follow_symlinks_for_configs") return daemon_on_off(d.follow_symlinks_for_configs);
  if (path == "daemon.log_level") return log_level_text(d.log_level);
  if (path == "daemon.logging.provider_autopsy") return daemon_on_off(d.logging.provider_autopsy);
  if (path == "daemon.logging.provider_request_diagnostics") return daemon_on_off(d.logging.provider_request_diagnostics);
  if (path == "daemon.logging.persist_system_prompts") return daemon_on_off(d.logging.persist_system_prompts);
  if (path == "daemon.goal_driver.plan_handoff_activate_goal") return daemon_on_off(d.goal_driver.plan_handoff_activate_goal);
  if (path == "daemon.goal_driver.agent_goal_auto_accept") return daemon_on_off(d.goal_driver.agent_goal_auto_accept);
  if (path == "daemon.goal_driver.max_continuations_per_goal") return std::to_string(d.goal_driver.max_continuations_per_goal);
  if (path == "daemon.goal_driver.max_agent_resumes_per_goal") return std::to_string(d.goal_driver.max_agent_resumes_per_goal);
  if (path == "daemon.max_tool_turns") return std::to_string(d.max_tool_turns.value_or(kDefaultMaxToolTurns));
  if (path == "daemon.compaction_max_retries")
    return std::to_string(d.compaction_max_retries.value_or(kDefaultCompactionRetries));
  if (path == "daemon.max_concurrent_subagents")
    return d.max_concurrent_subagents.value_or(0) == 0 ? "<unset>" : std::to_string(*d.max_concurrent_subagents);
  if (path == kDisabledTools) return daemon_joined_or_unset(d.disabled_tools);
  if (path == "daemon.hooks") return "edit hooks.json manually";
  if (path == "daemon.plugins") return "edit config manually";
  return {};
}

config::DaemonConfig& daemon_block(config::AuthoredConfig& layer) {
  return layer.daemon ? *layer.daemon : layer.daemon.emplace();
}
config::AuthoredAutonomousPermissionMatcherConfig& autonomous_block(config::AuthoredConfig& layer) {
  return layer.autonomous_permission_matcher ? *layer.autonomous_permission_matcher
                                             : layer.autonomous_permission_matcher.emplace();
}
config::NotificationsConfig& notifications_block(config::AuthoredConfig& layer) {
  return layer.notifications ? *layer.notifications : layer.notifications.emplace();
}
config::ShellConfig& shell_block(config::AuthoredConfig& layer) {
  return (layer.agent_behavior ? *layer.agent_behavior : layer.agent_behavior.emplace()).shell;
}
config::SessionConfig& session_block(config::AuthoredConfig& layer) {
  return layer.active_session ? *layer.active_session : layer.active_session.emplace();
}
config::WebConfig& web_block(config::AuthoredConfig& layer) {
  config::DaemonConfig& d = daemon_block(layer);
  return d.web ? *d.web : d.web.emplace();
}

template <typename T, std::size_t N>
T next_daemon_choice(T value, const std::array<T, N>& order) {
  const auto at = std::ranges::find(order, value);
  return at == order.end() || at + 1 == order.end() ? order.front() : *(at + 1);
}

// The flag a daemon toggle path names (creating the blocks on the way); none for other paths.
bool* daemon_flag(config::AuthoredConfig& layer, std::string_view path) {
  if (path == "daemon.notifications.trigger_turn") return &notifications_block(layer).trigger_turn;
  if (path == "daemon.notifications.auto_drain_notifications")
    return &notifications_block(layer).auto_drain_notifications;
  if (path == "daemon.web.web_fetch_disallow_http") return &web_block(layer).web_fetch_disallow_http;
  static constexpr std::array<std::string_view, 11> kDaemonFlags = {
      "daemon.follow_symlinks_for_configs",       "daemon.disable_context_clear",
      "daemon.send_session_header",               "daemon.lsp.enabled",
      "daemon.scratch_space",                     "daemon.cache_warming_refresh_limit_enabled",
      "daemon.logging.provider_autopsy",          "daemon.logging.provider_request_diagnostics",
      "daemon.logging.persist_system_prompts",    "daemon.goal_driver.plan_handoff_activate_goal",
      "daemon.goal_driver.agent_goal_auto_accept"};
  if (std::ranges::find(kDaemonFlags, path) == kDaemonFlags.end()) return nullptr;
  config::DaemonConfig& d = daemon_block(layer);
  if (path == "daemon.follow_symlinks_for_configs") return &d.follow_symlinks_for_configs;
  if (path == "daemon.disable_context_clear") return &d.disable_context_clear;
  if (path == "daemon.send_session_header") return &d.send_session_header;
  if (path == "daemon.lsp.enabled") return &d.lsp.enabled;
  if (path == "daemon.scratch_space") return &d.scratch_space;
  if (path == "daemon.cache_warming_refresh_limit_enabled") return &d.cache_warming_refresh_limit_enabled;
  if (path == "daemon.logging.provider_autopsy") return &d.logging.provider_autopsy;
  if (path == "daemon.logging.provider_request_diagnostics") return &d.logging.provider_request_diagnostics;
  if (path == "daemon.logging.persist_system_prompts") return &d.logging.persist_system_prompts;
  if (path == "daemon.goal_driver.plan_handoff_activate_goal") return &d.goal_driver.plan_handoff_activate_goal;
  return &d.goal_driver.agent_goal_auto_accept;
}

// An unsigned whole number of at most `limit`, digits only.
std::optional<std::uint64_t> parse_daemon_number(std::string_view text, std::uint64_t limit) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
  return value;
}
constexpr std::uint64_t kDaemonU32 = 4294967295u;
constexpr std::uint64_t kDaemonU64 = UINT64_MAX;

std::optional<std::string> daemon_text_or_none(std::string_view text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The first member of the authored tier group, when its name is one and it has members.
std::optional<std::string> tier_group_first_member(const config::AuthoredConfig& layer, std::string_view name) {
  auto group = core::ModelGroupName::make(name);
  if (!group) return std::nullopt;
  const auto found = layer.modelgroups.find(*group);
  if (found == layer.modelgroups.end()) return std::nullopt;
  const auto members = found->second.members();
  if (members.empty()) return std::nullopt;
  return std::string(members.front());
}

bool daemon_group_exists(const config::AuthoredConfig& layer, std::string_view name) {
  auto group = core::ModelGroupName::make(name);
  if (!group) return false;
  return layer.modelgroups.find(*group) != layer.modelgroups.end() || config::is_shipped_model_group_name(name);
}

// The choices Add offers for a list: the built-in tools not yet disabled (the reserved ones
// cannot be); the secret lists are free text.
std::vector<std::pair<std::string, std::string>> daemon_list_choices(const ListEditSession& session) {
  std::vector<std::pair<std::string, std::string>> out;
  if (session.path != kDisabledTools) return out;
  for (std::string_view name : core::builtin_tool_names()) {
    if (std::ranges::find(core::kReservedTools, name) != std::end(core::kReservedTools)) continue;
    if (std::ranges::find(session.entries, name) != session.entries.end()) continue;
    out.emplace_back(std::string(name), "built-in tool");
  }
  return out;
}

// The facet names the inspection finds: the shipped ones and those of the configuration
// directory's "facets" folder.
std::vector<std::string> inspected_facet_names(const ConfiguratorState& state) {
  namespace fr = daemon::facet_registry;
  const fr::FacetInspectionReport report = fr::FacetRegistry::inspect_builtins_and_global(
      fr::global_facets_dir(state.config_dir), state.draft.validation);
  std::vector<std::string> names;
  for (const auto& facet : report.built_in) names.push_back(facet.definition.name);
  for (const auto& facet : report.user) names.push_back(facet.definition.name);
  return names;
}

void refresh_daemon_after_edit(ConfiguratorState& state) {
  state.draft.mark_edited();
  state.daemon_cursor = std::min(state.daemon_cursor, kDaemonRows.size() - 1);
}

bool close_daemon_editors(ConfiguratorState& state, std::string text, StatusKind kind) {
  state.daemon_text_editor.reset();
  state.daemon_list_editor.reset();
  state.daemon_facet_picker.reset();
  set_status_message(state, std::move(text), kind);
  return true;
}

bool handle_daemon_text_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  InlineValueEdit& editor = *state.daemon_text_editor;
  switch (inline_edit_key(editor, key)) {
    case InlineEditAction::handled: return true;
    case InlineEditAction::unused: return false;
    case InlineEditAction::rollback: return close_daemon_editors(state, "Rolled back daemon edit.", StatusKind::info);
    case InlineEditAction::commit: break;
  }
  if (!editor.input.changed()) return close_daemon_editors(state, "No daemon changes to keep.", StatusKind::info);
  const std::string text(base::trim_ascii(editor.input.text(), base::kLineSpace));
  if (auto refusal = validate_daemon_text(state.draft.authored, editor.path, text)) {
    // The editor stays exactly as typed, so the text can be corrected.
    set_status_message(state, tui_text::sanitize(*refusal), StatusKind::error);
    return true;
  }
  apply_daemon_text_setting(state.draft.authored, editor.path, text);
  refresh_daemon_after_edit(state);
  return close_daemon_editors(state, "Kept daemon changes.", StatusKind::success);
}

bool handle_daemon_facet_picker_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  ConfiguratorState::FacetPicker& picker = *state.daemon_facet_picker;
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
      if (picker.cursor > 0) --picker.cursor;
      return true;
    case KeyCodeKind::Down:
      if (picker.cursor + 1 < picker.options.size()) ++picker.cursor;
      return true;
    case KeyCodeKind::Esc: return close_daemon_editors(state, "Closed facet selector.", StatusKind::info);
    case KeyCodeKind::Enter: {
      if (picker.cursor >= picker.options.size()) {
        state.daemon_facet_picker.reset();
        return true;
      }
      const std::string path = picker.path;
      const std::string value(base::trim_ascii(picker.options[picker.cursor].value, base::kLineSpace));
      apply_daemon_text_setting(state.draft.authored, path, value);
      refresh_daemon_after_edit(state);
      return close_daemon_editors(state, "Updated session facet.", StatusKind::success);
    }
    default: return true;  // the picker is modal
  }
}

void keep_daemon_list(ConfiguratorState& state) {
  ListEditSession& session = *state.daemon_list_editor;
  if (!session.changed()) {
    close_daemon_editors(state, "No daemon list changes to keep.", StatusKind::info);
    return;
  }
  config::AuthoredConfig& layer = state.draft.authored;
  if (session.path == kSecretWords)
    ensure_permission_lists(layer).secret_words = session.entries;
  else if (session.path == kSecretFiles)
    ensure_permission_lists(layer).secret_files = session.entries;
  else
    daemon_block(layer).disabled_tools = session.entries;
  refresh_daemon_after_edit(state);
  close_daemon_editors(state, "Kept daemon list changes.", StatusKind::success);
}

bool handle_daemon_list_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  ListEditSession& session = *state.daemon_list_editor;
  const bool inline_open = session.entry_input || session.entry_picker;
  switch (key.code.kind()) {
    case KeyCodeKind::Enter: {
      if (inline_open) return members_editor_confirm_inline(session);
      switch (list_focus_class(session).focus) {
        case ListEditorFocus::entry: return false;
        case ListEditorFocus::add: members_editor_open_inline(session, daemon_list_choices(session)); return true;
        case ListEditorFocus::remove: list_delete_selected(session); return true;
        case ListEditorFocus::move_up: list_move_selected_up(session); return true;
        case ListEditorFocus::move_down: list_move_selected_down(session); return true;
        case ListEditorFocus::keep: keep_daemon_list(state); return true;
        case ListEditorFocus::rollback: return close_daemon_editors(state, "Rolled back daemon list edit.", StatusKind::info);
      }
      return false;
    }
    case KeyCodeKind::Esc:
      if (members_editor_close_inline(session)) return true;
      return close_daemon_editors(state, "Rolled back daemon list edit.", StatusKind::info);
    case KeyCodeKind::Up:
      if (inline_open) return list_entry_editor_key(session, key);
      members_editor_previous_row(session);
      return true;
    case KeyCodeKind::Down:
      if (inline_open) return list_entry_editor_key(session, key);
      members_editor_next_row(session);
      return true;
    default: return list_entry_editor_key(session, key);
  }
}

void open_daemon_facet_picker(ConfiguratorState& state, const DaemonRowSpec& spec) {
  const std::string current = editor_initial_text(daemon_value_text(DaemonBlocks(state.draft.authored), spec.path));
  ConfiguratorState::FacetPicker picker;
  picker.path = std::string(spec.path);
  picker.title = "Select " + std::string(spec.label);
  picker.options = facet_picker_options(inspected_facet_names(state), current);
  // The configured choice starts under the cursor.
  for (std::size_t i = 0; i < picker.options.size(); ++i)
    if (picker.options[i].value == current) picker.cursor = i;
  state.daemon_facet_picker = std::move(picker);
}

bool activate_daemon_row(ConfiguratorState& state) {
  const DaemonRowSpec& spec = kDaemonRows[std::min(state.daemon_cursor, kDaemonRows.size() - 1)];
  config::AuthoredConfig& layer = state.draft.authored;
  if (is_session_facet_path(spec.path)) {
    open_daemon_facet_picker(state, spec);
    return true;
  }
  switch (spec.kind) {
    case SettingsRowKind::text:
    case SettingsRowKind::number:
      state.daemon_text_editor = open_inline_value_edit(
          make_settings_row(std::string(spec.path), std::string(spec.label), daemon_value_text(DaemonBlocks(layer), spec.path), spec.kind));
      // Any text may be typed: the rules refuse what is not a number with their own message.
      state.daemon_text_editor->input.digits_only = false;
      return true;
    case SettingsRowKind::note:
      set_status_message(state, "Edit this setting manually in the config file.", StatusKind::info);
      return true;
    case SettingsRowKind::list: {
      std::vector<std::string> entries;
      if (spec.path == kSecretWords && layer.permissions) entries = layer.permissions->secret_words;
      if (spec.path == kSecretFiles && layer.permissions) entries = layer.permissions->secret_files;
      if (spec.path == kDisabledTools && layer.daemon) entries = layer.daemon->disabled_tools;
      state.daemon_list_editor = new_list_edit_session(std::string(spec.path), std::string(spec.label), std::move(entries));
      return true;
    }
    default: {
      const config::AuthoredConfig before = layer;
      if (!activate_settings_row(layer, spec.path)) return false;
      if (layer != before) refresh_daemon_after_edit(state);
      return true;
    }
  }
}

tk::Rect daemon_list_column(tk::Rect pane) { return settings_list_column(pane, kDaemonListWidth); }

void render_daemon_facet_picker(const ConfiguratorState::FacetPicker& picker, tk::Rect area, tk::Buffer& buffer,
                         const Theme& theme) {
  const tk::Style selected = with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  std::vector<tk::Line> lines;
  for (std::size_t i = 0; i < picker.options.size(); ++i) {
    const bool here = i == picker.cursor;
    lines.push_back(line_of({{std::string(here ? "> " : "  ") + tui_text::sanitize(picker.options[i].label),
                              here ? selected : body}}));
  }
  lines.emplace_back();
  lines.push_back(line_of({{"[Enter]", theme.to_style(ThemeToken::accent)}, {"/", muted},
                           {"[Esc]", theme.to_style(ThemeToken::accent)}, {" Select / Cancel", muted}}));
  render_modal(picker.title, std::move(lines), modal_area(area, 50, picker.options.size() + 2), buffer, theme);
}

}  // namespace

std::size_t daemon_row_count() { return kDaemonRows.size(); }

std::vector<SettingsGroup> daemon_settings_groups(const config::AuthoredConfig& layer, std::size_t cursor) {
  const bool limit_off = layer.daemon && !layer.daemon->cache_warming_refresh_limit_enabled;
  const DaemonBlocks blocks(layer);
  std::vector<SettingsGroup> groups;
  for (const DaemonRowSpec& spec : kDaemonRows) {
    if (groups.empty() || groups.back().title != spec.group) groups.push_back(SettingsGroup{{}, std::string(spec.group)});
    SettingsRow row = make_settings_row(std::string(spec.path), std::string(spec.label),
                                        daemon_value_text(blocks, spec.path), spec.kind);
    row.dimmed = limit_off && (spec.path == "daemon.cache_warming_max_refreshes" ||
                               spec.path == "daemon.cache_warming_max_refreshes_subagent");
    groups.back().rows.push_back(std::move(row));
  }
  mark_selected_row(groups, true, cursor);
  return groups;
}

std::optional<std::string> suggested_classifier_model(const config::AuthoredConfig& layer) {
  if (!layer.models.empty()) return layer.models.begin()->first;
  if (layer.defaults.mini) return layer.defaults.mini;
  if (layer.defaults.full) return layer.defaults.full;
  if (auto mini = tier_group_first_member(layer, config::kTierRootMini)) return mini;
  return tier_group_first_member(layer, config::kTierRootFull);
}

bool activate_settings_row(config::AuthoredConfig& layer, std::string_view path) {
  using namespace config;
  if (path.starts_with("system_reminders.")) {
    toggle_reminder(layer, reminder_id_of_path(path));
    return true;
  }
  if (path.starts_with("updates.")) return cycle_updates_setting(layer, path);
  if (path.starts_with("tui.")) return cycle_tui_setting(layer, path);
  if (path.starts_with("data.") || path.starts_with("telemetry.")) return activate_data_setting(layer, path);
  if (path == "config_command_substitution") {
    std::optional<bool>& value = layer.config_command_substitution;
    if (!value)
      value = false;
    else if (!*value)
      value = true;
    else
      value.reset();
    return true;
  }
  if (bool* flag = daemon_flag(layer, path)) {
    *flag = !*flag;
    return true;
  }
  if (is_session_facet_path(path)) {
    (path == kDefaultFacet ? session_block(layer).default_facet : session_block(layer).default_exec_facet) = "execute";
  } else if (path == "daemon.default_permission_matcher") {
    const PermissionMatcherKind next = next_daemon_choice(
        layer.default_permission_matcher.value_or(PermissionMatcherKind::standard),
        std::array{PermissionMatcherKind::standard, PermissionMatcherKind::bypass, PermissionMatcherKind::bypass_plus,
                   PermissionMatcherKind::autonomous});
    layer.default_permission_matcher = next;
    if (next == PermissionMatcherKind::autonomous) autonomous_block(layer);
  } else if (path == "daemon.autonomous.classifier_model") {
    std::optional<std::string> suggested = suggested_classifier_model(layer);
    autonomous_block(layer).classifier_model = std::move(suggested);
  } else if (path == "daemon.autonomous.classifier_rules") {
    autonomous_block(layer).classifier_rules = "allow low-risk read-only operations";
  } else if (path == "daemon.autonomous.max_consecutive_denials") {
    std::uint32_t& denials = autonomous_block(layer).max_consecutive_denials;
    denials = std::min(denials + 1, kMaxDenialsStep);
  } else if (path == "daemon.notifications.trigger_types") {
    notifications_block(layer).trigger_types = {"job_complete"};
  } else if (path == "daemon.agent_behavior.shell.command") {
    shell_block(layer).command = ShellCommand::bash;
  } else if (path == "daemon.agent_behavior.shell.init_script") {
    shell_block(layer).init_script = ".ostrawind/shell-init.sh";
  } else if (path == "daemon.web.http_proxy") {
    web_block(layer).http_proxy = "http://127.0.0.1:8080";
  } else if (path == "daemon.web.https_proxy") {
    web_block(layer).https_proxy = "http://127.0.0.1:8080";
  } else if (path == "daemon.cache_warming") {
    DaemonConfig& d = daemon_block(layer);
    d.cache_warming = next_daemon_choice(d.cache_warming, std::array{CacheWarmingPolicy::always, CacheWarmingPolicy::when_waiting,
                                                          CacheWarmingPolicy::never});
  } else if (path == "daemon.spice_level") {
    DaemonConfig& d = daemon_block(layer);
    d.spice_level = next_daemon_choice(d.spice_level, std::array{SpiceLevel::minimal, SpiceLevel::standard, SpiceLevel::full});
  } else if (path == "daemon.log_level") {
    DaemonConfig& d = daemon_block(layer);
    d.log_level = next_daemon_choice(d.log_level, std::array{DaemonLogLevel::error, DaemonLogLevel::warn, DaemonLogLevel::info,
                                                  DaemonLogLevel::debug, DaemonLogLevel::trace});
  } else {
    return false;
  }
  return true;
}

bool is_session_facet_path(std::string_view path) { return path == kDefaultFacet || path == kDefaultExecFacet; }

config::PermissionSettingsConfig& ensure_permission_lists(config::AuthoredConfig& layer) {
  return layer.permissions ? *layer.permissions : layer.permissions.emplace();
}

std::optional<std::string> validate_daemon_text(const config::AuthoredConfig& layer, std::string_view path,
                                                std::string_view text) {
  const std::string_view t = base::trim_ascii(text, base::kLineSpace);
  if (path == "daemon.autonomous.max_consecutive_denials") {
    if (!parse_daemon_number(t, kDaemonU32)) return "Daemon value must be a whole number from 0 to 4294967295.";
    return std::nullopt;
  }
  if (path == "daemon.cache_warming_max_refreshes" || path == "daemon.cache_warming_max_refreshes_subagent") {
    const auto value = parse_daemon_number(t, kDaemonU32);
    if (!value) return "Cache-warming refresh limit must be a whole number of at least 1";
    if (*value < 1) return "Cache-warming refresh limit must be at least 1";
    return std::nullopt;
  }
  if (path == "daemon.max_tool_turns") {
    // 0, like an empty text, goes back to the default.
    if (!t.empty() && !parse_daemon_number(t, kDaemonU32))
      return "Max tool turns must be a whole number, or empty to use the default (1000).";
    return std::nullopt;
  }
  if (path == "daemon.goal_driver.max_continuations_per_goal") {
    if (!parse_daemon_number(t, kDaemonU32))
      return "Max continuations must be a whole number from 0 to 4294967295, or 0 to disable (default 50).";
    return std::nullopt;
  }
  if (path == "daemon.goal_driver.max_agent_resumes_per_goal") {
    if (!parse_daemon_number(t, kDaemonU32))
      return "Max agent resumes must be a whole number from 0 to 4294967295, or 0 to disable (default 3).";
    return std::nullopt;
  }
  if (path == "daemon.compaction_max_retries") {
    if (!t.empty() && !parse_daemon_number(t, kDaemonU32))
      return "Compaction retries must be a whole number from 0 to 5, or empty to use the default (2).";
    return std::nullopt;
  }
  if (path == "daemon.max_concurrent_subagents") {
    if (!t.empty() && !parse_daemon_number(t, kDaemonU64))
      return "Max concurrent subagents must be a positive whole number, 0, or empty for no limit.";
    return std::nullopt;
  }
  if (is_session_facet_path(path) || path == "daemon.autonomous.classifier_rules" ||
      path == "daemon.notifications.trigger_types" || path == "daemon.agent_behavior.shell.init_script")
    return std::nullopt;
  if (path == "daemon.autonomous.classifier_model") {
    if (t.empty() || !(t.starts_with("@") || t.starts_with("modelgroup:") || t.starts_with("mg:"))) return std::nullopt;
    if (const auto group = config::parse_group_reference(t); group && daemon_group_exists(layer, *group)) return std::nullopt;
    return "Classifier model must be a configured model name or a model-group reference like @modelgroup:<group> or "
           "@mg:<group>.";
  }
  if (path == "daemon.web.http_proxy" || path == "daemon.web.https_proxy") {
    if (t.empty()) return std::nullopt;
    std::vector<config::ConfigDiagnostic> problems;
    config::validate_proxy_url(path, std::string(t), problems);
    if (problems.empty()) return std::nullopt;
    return "Proxy URL must be a valid http:// or https:// URL.";
  }
  return "Daemon setting is not editable as text.";
}

void apply_daemon_text_setting(config::AuthoredConfig& layer, std::string_view path, std::string_view text) {
  const std::string_view t = base::trim_ascii(text, base::kLineSpace);
  if (path == kDefaultFacet) {
    session_block(layer).default_facet = daemon_text_or_none(t);
  } else if (path == kDefaultExecFacet) {
    session_block(layer).default_exec_facet = daemon_text_or_none(t);
  } else if (path == "daemon.autonomous.classifier_model") {
    autonomous_block(layer).classifier_model = daemon_text_or_none(t);
  } else if (path == "daemon.autonomous.classifier_rules") {
    autonomous_block(layer).classifier_rules = daemon_text_or_none(t);
  } else if (path == "daemon.autonomous.max_consecutive_denials") {
    if (const auto value = parse_daemon_number(t, kDaemonU32))
      autonomous_block(layer).max_consecutive_denials = static_cast<std::uint32_t>(*value);
  } else if (path == "daemon.notifications.trigger_types") {
    notifications_block(layer).trigger_types = split_comma_list(t);
  } else if (path == "daemon.agent_behavior.shell.init_script") {
    shell_block(layer).init_script = daemon_text_or_none(t);
  } else if (path == "daemon.web.http_proxy") {
    web_block(layer).http_proxy = daemon_text_or_none(t);
  } else if (path == "daemon.web.https_proxy") {
    web_block(layer).https_proxy = daemon_text_or_none(t);
  } else if (path == "daemon.cache_warming_max_refreshes") {
    if (const auto value = parse_daemon_number(t, kDaemonU32))
      daemon_block(layer).cache_warming_max_refreshes = static_cast<std::uint32_t>(*value);
  } else if (path == "daemon.cache_warming_max_refreshes_subagent") {
    if (const auto value = parse_daemon_number(t, kDaemonU32))
      daemon_block(layer).cache_warming_max_refreshes_subagent = static_cast<std::uint32_t>(*value);
  } else if (path == "daemon.max_tool_turns") {
    const auto value = parse_daemon_number(t, kDaemonU32);
    daemon_block(layer).max_tool_turns =
        value && *value > 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
  } else if (path == "daemon.goal_driver.max_continuations_per_goal") {
    if (const auto value = parse_daemon_number(t, kDaemonU64)) daemon_block(layer).goal_driver.max_continuations_per_goal = *value;
  } else if (path == "daemon.goal_driver.max_agent_resumes_per_goal") {
    if (const auto value = parse_daemon_number(t, kDaemonU64)) daemon_block(layer).goal_driver.max_agent_resumes_per_goal = *value;
  } else if (path == "daemon.compaction_max_retries") {
    const auto value = parse_daemon_number(t, kDaemonU32);
    daemon_block(layer).compaction_max_retries =
        value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, kMaxCompactionRetries)))
              : std::nullopt;
  } else if (path == "daemon.max_concurrent_subagents") {
    const auto value = parse_daemon_number(t, kDaemonU64);
    daemon_block(layer).max_concurrent_subagents = value && *value > 0 ? value : std::nullopt;
  }
}

std::vector<OptionEntry> facet_picker_options(std::vector<std::string> names, std::string_view current) {
  std::ranges::sort(names);
  const auto [first, last] = std::ranges::unique(names);
  names.erase(first, last);
  std::vector<OptionEntry> options = {{"Default / unset", ""}};
  for (std::string& name : names) options.push_back({name, name});
  append_current_option(options, current);
  return options;
}

bool daemon_editor_open(const ConfiguratorState& state) {
  return state.daemon_text_editor || state.daemon_list_editor || state.daemon_facet_picker;
}

bool handle_daemon_editor_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::daemon) return false;
  if (state.daemon_facet_picker) return handle_daemon_facet_picker_key(state, key);
  if (state.daemon_list_editor) return handle_daemon_list_editor_key(state, key);
  if (state.daemon_text_editor) return handle_daemon_text_editor_key(state, key);
  return false;
}

bool handle_daemon_list_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::daemon || daemon_editor_open(state)) return false;
  return settings_list_key(state, state.daemon_cursor, kDaemonRows.size(), key, activate_daemon_row);
}

bool daemon_text_input(ConfiguratorState& state, std::string_view text) {
  if (state.selected_pane() != PaneKind::daemon) return false;
  if (state.daemon_list_editor) return members_editor_text_input(*state.daemon_list_editor, text);
  if (state.daemon_text_editor && state.daemon_text_editor->focus == 0)
    return state.daemon_text_editor->input.insert_text(text);
  return false;
}

bool daemon_row_press(ConfiguratorState& state, tk::Rect pane, std::uint16_t column, std::uint16_t row) {
  if (state.selected_pane() != PaneKind::daemon || daemon_editor_open(state)) return false;
  const auto index =
      settings_list_row_at(daemon_settings_groups(state.draft.authored, state.daemon_cursor), daemon_list_column(pane), column, row);
  if (!index) return false;
  state.daemon_cursor = *index;
  state.pane_focus = true;
  state.save_note.reset();
  activate_daemon_row(state);
  return true;
}

void render_daemon_pane(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                        std::optional<tk::Position>& cursor) {
  const std::vector<SettingsGroup> groups = daemon_settings_groups(state.draft.authored, state.daemon_cursor);
  const tk::Rect detail = render_settings_pane_frame("Daemon", "Change/Edit", state.pane_focus, groups,
                                                     "Daemon Settings", kDaemonListWidth, area, buffer, theme);
  if (detail.width > 0) {
    if (state.daemon_text_editor)
      render_inline_editor(*state.daemon_text_editor, detail, buffer, theme, cursor);
    else if (state.daemon_list_editor)
      render_list_editor(*state.daemon_list_editor, detail, buffer, theme, cursor);
    else
      render_row_details(selected_settings_row(groups), detail, buffer, theme);
  }
  if (state.daemon_facet_picker) render_daemon_facet_picker(*state.daemon_facet_picker, area, buffer, theme);
}

}  // namespace ow::cli::configurator
