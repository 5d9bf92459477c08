#include "cli/configurator/state.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/text_space.hpp"
#include "cli/configurator/device_auth.hpp"
#include "cli/configurator/probe.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/tier_picker.hpp"
#include "config/error.hpp"
#include "config/loader/effective/expand.hpp"
#include "config/loader/effective/minimize.hpp"
#include "config/loader/substitution.hpp"
#include "config/model_groups.hpp"

namespace ow::cli::configurator {
namespace {

constexpr std::array<std::string_view, kPaneCount> kTitles = {
    "Providers", "Models",  "Model\u00a0Groups", "Facets", "Daemon",         "Reminders", "MCP",
    "Web\u00a0Search", "Decisions", "TUI", "Data", "Plugin\u00a0Trust", "Updates", "Validate\u00a0and\u00a0Save"};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Each secret-bearing field once through the loader's substitution; only failures are kept.
void check_secret(std::string_view value, std::string path, bool commands_enabled, const config::LoadEffects& effects,
                  std::vector<SubstitutionProblem>& out) {
  auto substituted = config::substitute_env_vars(value, effects);
  if (substituted) return;
  // The draft's own switch is what the saved file will run under.
  if (commands_enabled && substituted.error().get_if<config::error::CommandSubstitutionDisabled>()) return;
  out.push_back({std::move(path), substituted.error().display()});
}

bool is_env_literal(std::string_view key) { return key.find("${") != std::string_view::npos || starts_with(key, "$"); }

config::AuthoredConfig with_mcp_secrets_redacted(config::AuthoredConfig layer) {
  constexpr std::string_view kRedacted = "<redacted>";
  for (auto& [name, server] : layer.mcp_servers) {
    if (auto* stdio = std::get_if<config::McpStdioTransport>(&server.transport.v)) {
      for (auto& [key, value] : stdio->env) value = kRedacted;
    } else if (auto* http = std::get_if<config::McpHttpTransport>(&server.transport.v)) {
      if (auto* header = std::get_if<config::McpRemoteAuthConfig::AuthorizationHeader>(&http->auth.v))
        header->value = kRedacted;
      for (auto& [key, value] : http->headers) value = kRedacted;
    }
  }
  return layer;
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.back() != '\n') ++lines;
  return lines;
}

}  // namespace

std::string_view pane_title(PaneKind kind) { return kTitles[static_cast<std::size_t>(kind) % kPaneCount]; }

PaneKind pane_for_path(std::string_view path) {
  if (starts_with(path, "daemon.system_reminders")) return PaneKind::reminders;
  if (starts_with(path, "integrations.decisions")) return PaneKind::decisions;
  const std::string_view first = path.substr(0, path.find('.'));
  struct Route {
    std::string_view segment;
    PaneKind pane;
  };
  static constexpr std::array<Route, 20> kRoutes = {{
      {"providers", PaneKind::providers},
      {"modelgroups", PaneKind::model_groups},
      {"models", PaneKind::models},
      {"defaults", PaneKind::models},
      {"default_model", PaneKind::models},
      {"default_small_model", PaneKind::models},
      {"mcp_servers", PaneKind::mcp},
      {"integrations", PaneKind::web_search},
      {"tui", PaneKind::tui},
      {"data", PaneKind::data},
      {"telemetry", PaneKind::data},
      {"plugin_trust", PaneKind::plugin_trust},
      {"updates", PaneKind::updates},
      {"permissions", PaneKind::daemon},
      {"notifications", PaneKind::daemon},
      {"agent_behavior", PaneKind::daemon},
      {"active_session", PaneKind::daemon},
      {"default_permission_matcher", PaneKind::daemon},
      {"autonomous_permission_matcher", PaneKind::daemon},
      {"plugins", PaneKind::daemon},
  }};
  for (const Route& route : kRoutes)
    if (route.segment == first) return route.pane;
  return PaneKind::validate_and_save;
}

std::string_view save_state_label(SaveState state) {
  switch (state) {
    case SaveState::clean: return "clean";
    case SaveState::dirty: return "dirty";
    case SaveState::saved: return "saved";
    case SaveState::save_failed: return "save failed";
  }
  return "clean";
}

DraftValidation compute_draft_validation(const config::AuthoredConfig& authored,
                                         const std::vector<config::DiscoveredProviderCatalog>& catalogs,
                                         const config::LoadEffects& effects) {
  DraftValidation out;
  out.effective = config::expand_authored_config_with_dynamic_catalogs(authored, catalogs);
  const bool commands = authored.config_command_substitution.value_or(false);
  for (const auto& [name, provider] : authored.providers) {
    if (!provider.auth) continue;
    if (const auto* key = std::get_if<config::AuthoredProviderAuthConfig::StaticKey>(&provider.auth->v))
      check_secret(key->key, "providers." + name + ".auth.key", commands, effects, out.substitution_problems);
  }
  if (authored.integrations && authored.integrations->search) {
    const auto& p = authored.integrations->search->providers;
    const std::array<std::pair<std::string_view, const std::optional<config::SearchApiKeyProviderConfig>*>, 6> search = {
        {{"brave", &p.brave}, {"tavily", &p.tavily}, {"exa", &p.exa}, {"kagi", &p.kagi}, {"parallel", &p.parallel}, {"you", &p.you}}};
    for (const auto& [id, entry] : search)
      if (*entry && !(*entry)->key.empty())
        check_secret((*entry)->key, "integrations.search.providers." + std::string(id) + ".key", commands, effects,
                     out.substitution_problems);
  }
  if (authored.integrations && authored.integrations->decisions) {
    for (const auto& [name, backend] : authored.integrations->decisions->backends) {
      const std::string base = "integrations.decisions.backends." + name + ".";
      if (backend.key) check_secret(*backend.key, base + "key", commands, effects, out.substitution_problems);
      if (backend.base_url) check_secret(*backend.base_url, base + "base_url", commands, effects, out.substitution_problems);
    }
  }
  return out;
}

ConfiguratorDraft ConfiguratorDraft::make(config::AuthoredConfig authored, config::LoadEffects effects) {
  ConfiguratorDraft draft;
  draft.authored = std::move(authored);
  draft.effects = effects;
  DraftValidation validation = compute_draft_validation(draft.authored, {}, draft.effects);
  draft.validation = std::move(validation.effective);
  draft.substitution_problems = std::move(validation.substitution_problems);
  return draft;
}

void ConfiguratorDraft::mark_edited() {
  std::erase_if(dynamic_catalogs, [&](const config::DiscoveredProviderCatalog& catalog) {
    return !authored.providers.contains(catalog.provider);
  });
  DraftValidation next = compute_draft_validation(authored, dynamic_catalogs, effects);
  validation = std::move(next.effective);
  substitution_problems = std::move(next.substitution_problems);
  edited = true;
  save_state = SaveState::dirty;
}

std::vector<std::string> ConfiguratorDraft::error_texts() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const config::ConfigDiagnostic& d : validation.diagnostics) {
    if (!d.is_error()) continue;
    std::string text = d.path.empty() ? d.message : d.path + ": " + d.message;
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> ConfiguratorDraft::blocking_texts() const {
  std::vector<std::string> out;
  for (const SubstitutionProblem& problem : substitution_problems) out.push_back(problem.text());
  for (std::string& text : error_texts())
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  return out;
}

ConfiguratorState::ConfiguratorState(ConfiguratorDraft d, std::filesystem::path file, std::filesystem::path dir)
    : draft(std::move(d)),
      config_file(std::move(file)),
      config_dir(std::move(dir)),
      workers(std::make_shared<BackgroundWorkers>()) {}

void set_status_message(ConfiguratorState& state, std::string text, StatusKind kind, Clock::time_point now) {
  state.status = StatusMessage{std::move(text), kind, now + kStatusLifetime, false};
}

bool expire_status_message(ConfiguratorState& state, Clock::time_point now) {
  if (!state.status || state.status->expiry > now) return false;
  state.status.reset();
  return true;
}

void close_transient_editors(ConfiguratorState& state) {
  state.data_text_editor.reset();
  state.data_map_editor.reset();
  state.tui_text_editor.reset();
  state.tui_theme_picker.reset();
  state.daemon_text_editor.reset();
  state.daemon_list_editor.reset();
  state.daemon_facet_picker.reset();
  state.mcp_text_editor.reset();
  state.mcp_list_editor.reset();
  state.mcp_map_editor.reset();
  state.new_mcp_server_input.reset();
  state.search_form.reset();
  state.publisher_form.reset();
  state.decision_picker.reset();
  state.decision_name_input.reset();
  state.decision_delete.reset();
  state.decision_form.reset();
  state.provider_picker.reset();
  state.provider_name_dialog.reset();
  state.provider_delete.reset();
  state.provider_form.reset();
  state.provider_option_picker.reset();
  state.provider_headers_editor.reset();
  state.models.dialog.reset();
  state.models.option_picker.reset();
  state.models.delete_confirmation.reset();
  state.model_group_members_editor.reset();
  state.model_groups_editor_focus = false;
  state.new_model_group_input.reset();
}

void select_pane(ConfiguratorState& state, std::size_t index) {
  close_transient_editors(state);
  state.selected = std::min(index, kPaneCount - 1);
}

void select_save_category(ConfiguratorState& state) {
  select_pane(state, static_cast<std::size_t>(PaneKind::validate_and_save));
}

bool dismiss_welcome(ConfiguratorState& state) {
  if (!state.welcome) return false;
  state.welcome = false;
  state.welcome_links.clear();
  return true;
}

bool request_save(ConfiguratorState& state) {
  if (const auto tier = first_tier_needing_choice(state.draft)) {
    state.save_note.reset();
    open_tier_search_picker(state, *tier);
    const std::string key(tier_key(*tier));
    set_status_message(state,
                       "Choose a " + key + " default before saving; it is stored as the model group `ostrawind:default_model_" +
                           key + "`.",
                       StatusKind::info);
    return false;
  }
  const std::vector<std::string> errors = state.draft.error_texts();
  if (errors.empty()) {
    state.save_note.reset();
    set_status_message(state, "Saving config.", StatusKind::info);
    return true;
  }
  select_save_category(state);
  const std::string& first = errors.front();
  const auto colon = first.find(':');
  const std::string_view path = colon == std::string::npos ? std::string_view("save") : base::trim_ascii(std::string_view(first).substr(0, colon), base::kLineSpace);
  const std::string label(pane_title(pane_for_path(path)));
  state.save_note = "Save blocked by " + label + ": " + first;
  set_status_message(state, "Save blocked by " + label + ".", StatusKind::error);
  return false;
}

void mark_saved(ConfiguratorState& state) {
  state.draft.edited = false;
  state.draft.save_state = SaveState::saved;
  state.save_note.reset();
  state.tier_search_picker.reset();
  set_status_message(state, "Saved config.", StatusKind::success);
}

void mark_save_failed(ConfiguratorState& state, std::string error) {
  state.draft.save_state = SaveState::save_failed;
  state.tier_search_picker.reset();
  state.save_note = "Save failed: " + error;
  set_status_message(state, "Save failed: " + error, StatusKind::error);
}

SaveReview save_review(const ConfiguratorState& state) {
  const ConfiguratorDraft& draft = state.draft;
  const config::AuthoredConfig& layer = draft.authored;
  SaveReview review;
  review.target = state.config_file.string();
  review.blocking = draft.blocking_texts();
  review.blocked = !review.blocking.empty();
  review.readiness = review.blocked
                         ? "blocked: resolve " + std::to_string(review.blocking.size()) + " issue(s) before saving"
                         : std::string("ready: press Ctrl+S to validate and write the user config");
  for (const SubstitutionProblem& problem : draft.substitution_problems)
    review.authored.push_back({problem.path, problem.message, true});
  for (const config::ConfigDiagnostic& d : draft.validation.diagnostics)
    review.authored.push_back({d.path, d.message, d.is_error()});
  review.advisories = probe_advisories(state);
  const auto& effective = draft.validation;
  review.effective = {"providers: " + std::to_string(effective.config.providers.size()),
                      "models: " + std::to_string(effective.config.models.size()),
                      "effective diagnostics: " + std::to_string(effective.diagnostics.size())};
  review.defaults = {
      {"full", model_reference_label(tier_default_selection(layer, ModelTier::full), effective.full.model.value_or(""))},
      {"mini", model_reference_label(tier_default_selection(layer, ModelTier::mini), effective.mini.model.value_or(""))},
      {"nano", model_reference_label(tier_default_selection(layer, ModelTier::nano), "")},
  };
  std::string pending;
  if (auto yaml = config::authored_config_to_minimal_yaml(layer))
    pending = std::move(*yaml);
  else
    pending = "# failed to render pending YAML: " + yaml.error().display() + "\n";
  const std::string_view trimmed = base::trim_ascii(pending, base::kLineSpace);
  review.yaml_summary = trimmed.empty() || trimmed == "{}"
                            ? std::string("no user-authored changes will be written")
                            : std::to_string(line_count(pending)) + " line(s) of minimal authored YAML will be written";
  std::string preview;
  if (auto yaml = config::authored_config_to_minimal_yaml(with_mcp_secrets_redacted(layer)))
    preview = std::move(*yaml);
  else
    preview = "# failed to render pending YAML preview: " + yaml.error().display() + "\n";
  review.yaml_preview = redact_yaml_preview(preview);
  std::size_t env_keys = 0;
  std::size_t literal_keys = 0;
  for (const auto& [name, provider] : layer.providers) {
    if (!provider.auth) continue;
    const auto* key = std::get_if<config::AuthoredProviderAuthConfig::StaticKey>(&provider.auth->v);
    if (!key || key->key.empty()) continue;
    ++(is_env_literal(key->key) ? env_keys : literal_keys);
  }
  review.secret_notes = {"provider env literals preserved verbatim: " + std::to_string(env_keys),
                         "provider literal keys redacted in this review: " + std::to_string(literal_keys),
                         "effective resolved secret values are never serialized by configurator save",
                         "MCP HTTP auth tokens and headers are shown only as <redacted>"};
  review.handoff = layer.plugins.empty()
                       ? "advanced hooks/plugins: use `ostrawind config edit --user` at " + review.target
                       : "plugins: edit with `ostrawind config edit --user` at " + review.target;
  return review;
}

std::string redact_yaml_preview(std::string_view yaml) {
  std::string out;
  bool in_mcp = false;
  std::optional<std::size_t> headers_indent;
  while (!yaml.empty()) {
    const auto end = yaml.find('\n');
    std::string_view line = yaml.substr(0, end);
    yaml.remove_prefix(end == std::string_view::npos ? yaml.size() : end + 1);
    const bool had_newline = end != std::string_view::npos;
    std::size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    const std::string_view t = line.substr(indent);
    if (indent == 0 && !t.empty()) in_mcp = starts_with(t, "mcp_servers:");
    if (headers_indent && !t.empty() && indent <= *headers_indent) headers_indent.reset();
    const bool deeper_in_headers = headers_indent && !t.empty() && indent > *headers_indent;
    const bool opens_headers = starts_with(t, "headers:");
    bool redact = in_mcp && (starts_with(t, "value:") || starts_with(t, "client_secret:"));
    if (!redact && t.find("${") == std::string_view::npos)
      redact = starts_with(t, "key:") || starts_with(t, "auth:") || opens_headers || deeper_in_headers;
    if (opens_headers) headers_indent = indent;
    if (redact && line.find("<redacted>") == std::string_view::npos) {
      out.append(line.substr(0, indent));
      out.append(t.substr(0, t.find(':')));
      out.append(": <redacted>");
    } else {
      out.append(line);
    }
    if (had_newline) out.push_back('\n');
  }
  return out;
}

std::string redacted_secret_display(std::string_view value) {
  if (value.empty()) return "<unset>";
  if (value.size() > 3 && starts_with(value, "${") && value.back() == '}') {
    const std::string_view name = value.substr(2, value.size() - 3);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    bool ok = letter(name.front());
    for (char c : name) ok = ok && (letter(c) || digit(c));
    if (ok) return std::string(value);
  }
  return "<redacted>";
}

std::string model_with_effort_label(std::string_view reference) {
  const auto close = reference.rfind(')');
  if (close == std::string_view::npos) return std::string(reference);
  const auto open = reference.substr(0, close).rfind('(');
  if (open == std::string_view::npos) return std::string(reference);
  const std::string_view name = reference.substr(0, open);
  const std::string_view effort = reference.substr(open + 1, close - open - 1);
  if (name.empty() || effort.empty()) return std::string(reference);
  return std::string(name) + " (effort: " + std::string(effort) + ")";
}

std::string model_reference_label(const std::optional<std::string>& authored, std::string_view effective) {
  if (authored) return model_with_effort_label(*authored) + " (authored)";
  if (effective.empty()) return "unresolved";
  return model_with_effort_label(effective) + " (inferred)";
}

std::string theme_name_or_default(const std::optional<std::string>& name) {
  return name && !name->empty() ? *name : std::string("<default>");
}

std::string join_with_commas(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::size_t list_index_at_pointer(std::uint16_t row, std::uint16_t top, std::uint16_t height, std::size_t count) {
  if (row <= top || height < 2 || count == 0) return 0;
  const std::uint32_t bottom = std::min<std::uint32_t>(std::uint32_t{top} + height, 65535);
  if (row + 1u >= bottom) return count - 1;
  const std::uint64_t product = std::uint64_t{static_cast<std::uint16_t>(row - top)} * (count - 1);
  return std::min<std::size_t>(count - 1, static_cast<std::size_t>(product / (height - 1u)));
}

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = base::trim_ascii(text.substr(0, comma), base::kLineSpace);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string editor_initial_text(std::string_view value) {
  if (value == "<unset>" || value == "<fallback>") return {};
  return std::string(value);
}

void append_current_option(std::vector<OptionEntry>& options, std::string_view value) {
  if (value.empty()) return;
  for (const OptionEntry& option : options)
    if (option.value == value) return;
  options.push_back({"Current (" + std::string(value) + ")", std::string(value)});
}

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 1);
  // Counted in code points, as the panes cut their lines.
  auto chars = [](std::string_view s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  auto split_at = [](std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++i) {
      if ((s[i] & 0xC0) != 0x80) {
        if (seen == n) break;
        ++seen;
      }
    }
    return i;
  };
  std::vector<std::string> lines;
  std::string current;
  std::size_t current_chars = 0;
  while (!text.empty()) {
    const auto space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    if (word.empty()) continue;
    while (!word.empty()) {
      const std::size_t n = chars(word);
      if (current_chars > 0 && current_chars + 1 + n <= width) {
        current += ' ';
        current += word;
        current_chars += 1 + n;
        break;
      }
      if (current_chars == 0 && n <= width) {
        current = std::string(word);
        current_chars = n;
        break;
      }
      if (current_chars > 0) {
        lines.push_back(std::move(current));
        current.clear();
        current_chars = 0;
        continue;
      }
      const std::size_t cut = split_at(word, width);
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
    }
  }
  if (current_chars > 0) lines.push_back(std::move(current));
  return lines;
}

std::optional<std::string> integer_text_error(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "invalid digit found in string";
  std::int64_t value = 0;
  const std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  const auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec == std::errc::result_out_of_range)
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  return std::nullopt;
}

std::string drop_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls are U+0080..U+009F, encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace ow::cli::configurator
