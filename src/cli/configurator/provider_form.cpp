#include "cli/configurator/provider_form.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/text_space.hpp"
#include "cli/configurator/dynamic_catalog.hpp"
#include "cli/configurator/panes/provider_rows.hpp"
#include "cli/configurator/probe.hpp"
#include "cli/configurator/providers_pane.hpp"
#include "cli/configurator/prune_review.hpp"
#include "cli/configurator/settings_pane.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "cli/configurator/tier_picker.hpp"
#include "cli/configurator/window.hpp"
#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "cli/tui/popup_chrome/scroll.hpp"
#include "config/preset.hpp"
#include "config/tui_keyboard.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::configurator {
namespace {

namespace tk = ::ow::tui;
using tk::KeyCodeKind;
using tui_theme::Theme;
using tui_theme::ThemeToken;
using Auth = config::AuthoredProviderAuthConfig;
using Protocol = config::ProviderProtocol;

constexpr std::size_t kPickerWindow = 8;
constexpr std::string_view kExampleOrigin = "https://api.example.com";

std::string_view protocol_name(Protocol protocol) { return config::as_str(protocol); }

// The zai protocol is named after the vendor's brand, the first word of its preset's label.
std::string zai_protocol_label() {
  const auto* preset = config::catalog_by_name("zai");
  const std::string_view label = preset ? preset->label : std::string_view("Z.ai");
  return std::string(label.substr(0, label.find(' '))) + " Messages";
}

std::optional<Protocol> protocol_of(std::string_view text) { return config::protocol_from_str(base::trim_ascii(text, base::kLineSpace)); }

bool takes_prompt_cache_key(std::optional<Protocol> protocol) {
  return protocol == Protocol::OpenAi || protocol == Protocol::CodexResponses;
}

std::string cache_strategy_text(const config::AuthoredProviderInstance* entry) {
  if (!entry || !entry->cache_control_strategy) return {};
  return *entry->cache_control_strategy == config::MessagesCacheControlStrategy::provider_managed ? "provider_managed"
                                                                                                   : "anthropic_breakpoints";
}

ProviderFormField plain_field(ProviderField id, std::string text) { return {id, text, text, std::nullopt, std::nullopt}; }

ProviderFormField toggle_field(ProviderField id, bool on) { return plain_field(id, on ? "enabled" : "disabled"); }

ProviderFormField text_field(ProviderField id, std::string_view row_text, std::string placeholder) {
  std::string text = editor_initial_text(row_text);
  return {id, text, text, SingleLineInput(text), std::move(placeholder)};
}

ProviderFormField cache_field(const config::AuthoredProviderInstance* entry) {
  return plain_field(ProviderField::cache_strategy, cache_strategy_text(entry));
}

ProviderFormField prompt_cache_field(const config::AuthoredProviderInstance* entry) {
  return toggle_field(ProviderField::prompt_cache_key, !(entry && entry->prompt_cache_key == false));
}

std::optional<std::size_t> field_index(const ProviderForm& form, ProviderField id) {
  for (std::size_t i = 0; i < form.fields.size(); ++i)
    if (form.fields[i].field == id) return i;
  return std::nullopt;
}

void insert_field(ProviderForm& form, std::size_t at, ProviderFormField field) {
  at = std::min(at, form.fields.size());
  form.fields.insert(form.fields.begin() + static_cast<std::ptrdiff_t>(at), std::move(field));
  if (at <= form.focus) ++form.focus;
}

void remove_field(ProviderForm& form, ProviderField id) {
  const auto at = field_index(form, id);
  if (!at) return;
  form.fields.erase(form.fields.begin() + static_cast<std::ptrdiff_t>(*at));
  if (*at < form.focus) --form.focus;
}

void insert_after(ProviderForm& form, ProviderField after, ProviderFormField field) {
  if (field_index(form, field.field)) return;
  const auto at = field_index(form, after);
  insert_field(form, at ? *at + 1 : form.fields.size(), std::move(field));
}

// What the focus names: a field, or Headers, Save or Cancel after them.
ProviderField focused_item(const ProviderForm& form) {
  if (form.focus < form.fields.size()) return form.fields[form.focus].field;
  if (form.focus == form.fields.size()) return ProviderField::headers;
  return form.focus == form.fields.size() + 1 ? ProviderField::save : ProviderField::cancel;
}

ProviderFormField* focused_field(ProviderForm& form) {
  return form.focus < form.fields.size() ? &form.fields[form.focus] : nullptr;
}

std::optional<config::AuthFormat> key_format_of(std::string_view label) {
  if (label == "bearer_token") return config::AuthFormat::bearer_token;
  if (label == "anthropic_x_api_key") return config::AuthFormat::anthropic_x_api_key;
  if (label == "azure_api_key") return config::AuthFormat::azure_api_key;
  return std::nullopt;
}

const Auth::StaticKey* static_key(const config::AuthoredProviderInstance& entry) {
  return entry.auth ? std::get_if<Auth::StaticKey>(&entry.auth->v) : nullptr;
}

void write_auth(config::AuthoredProviderInstance& entry, std::string_view text) {
  if (text.empty()) {
    entry.auth.reset();
  } else if (text == "no_auth") {
    entry.auth = Auth{Auth::NoAuth{}};
  } else if (const auto format = key_format_of(text)) {
    const auto* current = static_key(entry);
    entry.auth = Auth{Auth::StaticKey{current ? current->key : std::string(), *format}};
  } else if (text == "codex_device") {
    if (auto profile = core::CodexAuthProfile::from_str("codex")) entry.auth = Auth{Auth::CodexDevice{*profile}};
  } else if (text == "kimi_code_device") {
    if (auto profile = core::KimiCodeAuthProfile::from_str("kimi-code")) entry.auth = Auth{Auth::KimiCodeDevice{*profile}};
  }
}

// Only "off" is written: a switch turned back on goes back to the default.
void write_switch(std::optional<bool>& setting, std::string_view text) {
  if (text == "disabled")
    setting = false;
  else
    setting.reset();
}

void write_field(config::AuthoredProviderInstance& entry, const ProviderForm& form, const ProviderFormField& field) {
  const std::string text(base::trim_ascii(field.text(), base::kLineSpace));
  switch (field.field) {
    case ProviderField::url:
      if (text.empty())
        entry.url.reset();
      else
        entry.url = text;
      break;
    case ProviderField::key: {
      // A new key keeps the header it was sent with; without a key before, the header the form's
      // Auth names (a preset's x-api-key provider stays one), else a bearer token.
      std::optional<config::AuthFormat> format = config::AuthFormat::bearer_token;
      if (const auto* current = static_key(entry))
        format = current->format;
      else if (const auto* auth = provider_form_field(form, ProviderField::auth))
        format = key_format_of(base::trim_ascii(auth->text(), base::kLineSpace)).value_or(config::AuthFormat::bearer_token);
      entry.auth = Auth{Auth::StaticKey{text, format}};
      break;
    }
    case ProviderField::protocol:
      entry.protocol = text.empty() ? std::nullopt : config::protocol_from_str(text);
      break;
    case ProviderField::auth: write_auth(entry, text); break;
    case ProviderField::cache_strategy:
      if (text == "provider_managed")
        entry.cache_control_strategy = config::MessagesCacheControlStrategy::provider_managed;
      else if (text == "anthropic_breakpoints")
        entry.cache_control_strategy = config::MessagesCacheControlStrategy::anthropic_breakpoints;
      else
        entry.cache_control_strategy.reset();
      break;
    case ProviderField::prompt_cache_key: write_switch(entry.prompt_cache_key, text); break;
    case ProviderField::enabled: write_switch(entry.enabled, text); break;
    default: break;  // Name and Sign in are never written
  }
}

// Changed Protocol and Auth texts must parse; unchanged ones are left as they are.
bool form_choices_parse(const ProviderForm& form) {
  const auto* protocol = provider_form_field(form, ProviderField::protocol);
  if (protocol && protocol->changed() && !parse_protocol(protocol->text())) return false;
  const auto* auth = provider_form_field(form, ProviderField::auth);
  return !(auth && auth->changed() && !parse_auth_format(auth->text()));
}

std::string form_key_label(std::string_view command, std::string_view fallback) {
  static const config::TuiKeyboardConfig keyboard{};
  return tui::command_help::first_key_label_for_command(command, keyboard, fallback);
}

const config::AuthoredProviderInstance* entry_named(const ConfiguratorState& state, std::string_view name) {
  const auto it = state.draft.authored.providers.find(name);
  return it == state.draft.authored.providers.end() ? nullptr : &it->second;
}

void open_option_picker(ConfiguratorState& state, ProviderField field) {
  const ProviderForm& form = *state.provider_form;
  const ProviderFormField* target = provider_form_field(form, field);
  if (!target) return;
  std::vector<OptionEntry> options;
  std::string title;
  if (field == ProviderField::protocol) {
    const auto* entry = entry_named(state, form.name);
    options = protocol_choices(entry && !entry->kind.catalog());
    title = "Select Protocol";
  } else if (field == ProviderField::auth) {
    const auto* protocol = provider_form_field(form, ProviderField::protocol);
    options = auth_choices(protocol ? base::trim_ascii(protocol->text(), base::kLineSpace) : std::string_view());
    title = "Select Auth Format";
  } else {
    options = cache_strategy_choices();
    title = "Select Cache Strategy";
  }
  // A value the list does not offer stays choosable.
  append_current_option(options, target->text());
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < options.size(); ++i)
    if (options[i].value == target->text()) {
      cursor = i;
      break;
    }
  state.provider_option_picker = ConfiguratorState::ProviderOptionPicker{std::move(title), field, std::move(options), cursor};
}

bool handle_option_picker_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  auto& picker = *state.provider_option_picker;
  switch (key.code.kind()) {
    case KeyCodeKind::Up:
      if (picker.cursor > 0) --picker.cursor;
      return true;
    case KeyCodeKind::Down:
      if (!picker.options.empty()) picker.cursor = std::min(picker.cursor + 1, picker.options.size() - 1);
      return true;
    case KeyCodeKind::Esc: state.provider_option_picker.reset(); return true;
    case KeyCodeKind::Enter: {
      if (picker.cursor >= picker.options.size()) return true;
      const ProviderField field = picker.field;
      std::string value = picker.options[picker.cursor].value;
      state.provider_option_picker.reset();
      if (state.provider_form)
        apply_provider_choice(*state.provider_form, field, std::move(value), entry_named(state, state.provider_form->name));
      return true;
    }
    default: return true;
  }
}

bool handle_headers_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  MapEditSession& session = *state.provider_headers_editor;
  // The first Esc only moves to Rollback; the second rolls back.
  switch (map_edit_key(session, key, true)) {
    case MapEditAction::handled:
    case MapEditAction::unused: return true;
    case MapEditAction::rollback:
      state.provider_headers_editor.reset();
      set_status_message(state, "Rolled back Headers edit.", StatusKind::info);
      return true;
    case MapEditAction::keep: {
      auto pairs = validate_key_value_rows(session.rows);
      if (!pairs) {
        set_status_message(state, tui_text::sanitize(pairs.error()), StatusKind::error);
        return true;
      }
      if (state.provider_form) state.provider_form->headers = std::move(*pairs);
      state.provider_headers_editor.reset();
      set_status_message(state, "Kept Headers changes.", StatusKind::success);
      return true;
    }
  }
  return true;
}

void roll_back_form(ConfiguratorState& state) {
  state.provider_form.reset();
  state.provider_option_picker.reset();
  state.provider_headers_editor.reset();
  set_status_message(state, "Rolled back provider edits.", StatusKind::info);
}

bool keep_open_form(ConfiguratorState& state) {
  ProviderForm form = std::move(*state.provider_form);
  state.provider_form.reset();
  keep_provider_form(state, std::move(form));
  return true;
}

bool handle_form_enter(ConfiguratorState& state) {
  ProviderForm& form = *state.provider_form;
  switch (const ProviderField item = focused_item(form)) {
    case ProviderField::protocol:
    case ProviderField::auth:
    case ProviderField::cache_strategy: open_option_picker(state, item); return true;
    case ProviderField::prompt_cache_key:
    case ProviderField::enabled: {
      ProviderFormField& field = form.fields[form.focus];
      field.value = field.value == "enabled" ? "disabled" : "enabled";
      return true;
    }
    case ProviderField::headers:
      state.provider_headers_editor = new_map_edit_session("provider.headers", "Headers", form.headers);
      return true;
    case ProviderField::save: return keep_open_form(state);
    case ProviderField::cancel: roll_back_form(state); return true;
    default: return true;  // the text and read-only rows
  }
}

// Drawing --------------------------------------------------------------------------------------

tk::Style selected_style(const Theme& theme) { return with(theme.to_style(ThemeToken::selected), tk::Modifier::kBold); }

bool is_environment_reference(std::string_view text) { return !text.empty() && redacted_secret_display(text) == text; }

std::string row_value_text(const ProviderForm& form, const ProviderFormField& field) {
  const std::string& text = field.text();
  switch (field.field) {
    case ProviderField::url:
    case ProviderField::key:
      if (text.empty()) return field.placeholder && !field.placeholder->empty() ? *field.placeholder : "default / unset";
      return field.field == ProviderField::key ? redacted_secret_display(text) : text;
    case ProviderField::protocol:
    case ProviderField::auth: return (text.empty() ? std::string("(default)") : text) + "  \u25be";
    case ProviderField::cache_strategy: return std::string(cache_strategy_label(text)) + "  \u25be";
    case ProviderField::prompt_cache_key:
    case ProviderField::enabled: return text == "enabled" ? "on" : "off";
    case ProviderField::name:
    case ProviderField::sign_in: return text + " (read-only)";
    default: break;
  }
  (void)form;
  return text;
}

std::string headers_value(const ProviderForm& form) {
  if (form.headers.empty()) return "<unset>";
  return std::to_string(form.headers.size()) + " header(s)";
}

// The masked text of a Key input, so a literal key never reaches the screen while typed.
SingleLineInput masked_input(const SingleLineInput& input) {
  SingleLineInput masked(std::string(char_count(input.text()), '*'));
  masked.input.set_cursor(input.input.cursor());
  return masked;
}

// The protocol picker's rows in their order: a custom provider's three, every protocol for a
// catalog one (Z.ai's label comes from its catalog entry).
struct ProtocolChoice {
  std::string_view label;
  Protocol protocol;
};
constexpr std::array kCustomProtocols = {ProtocolChoice{"Anthropic Messages", Protocol::Anthropic},
                                         ProtocolChoice{"OpenAI Responses", Protocol::OpenAi},
                                         ProtocolChoice{"OpenAI Chat Completions", Protocol::OpenAiChatCompletions}};
constexpr std::array kProtocols = {
    ProtocolChoice{"Anthropic Messages", Protocol::Anthropic},
    ProtocolChoice{"OpenRouter Messages", Protocol::OpenRouterMessages},
    ProtocolChoice{"OpenAI Responses", Protocol::OpenAi},
    ProtocolChoice{"Codex Responses", Protocol::CodexResponses},
    ProtocolChoice{"OpenAI Chat Completions", Protocol::OpenAiChatCompletions},
    ProtocolChoice{"Xiaomi Chat Completions", Protocol::XiaomiChatCompletions},
    ProtocolChoice{"Google AI Chat Completions", Protocol::GoogleAiChatCompletions},
    ProtocolChoice{"", Protocol::ZaiMessages},
    ProtocolChoice{"MiniMax Messages", Protocol::MinimaxMessages},
    ProtocolChoice{"DeepSeek Messages", Protocol::DeepseekMessages},
    ProtocolChoice{"Ollama Messages", Protocol::OllamaMessages},
    ProtocolChoice{"GitHub Copilot", Protocol::Copilot},
    ProtocolChoice{"Kimi Code Messages", Protocol::KimiCodeMessages},
    ProtocolChoice{"Moonshot Chat Completions", Protocol::MoonshotChatCompletions},
    ProtocolChoice{"Opencode Go Chat Completions", Protocol::OpencodeGoChatCompletions},
    ProtocolChoice{"QwenCloud Chat Completions", Protocol::QwenCloudChatCompletions},
    ProtocolChoice{"Mistral Chat Completions", Protocol::MistralChatCompletions},
    ProtocolChoice{"Test", Protocol::Test}};

}  // namespace

std::string_view provider_field_label(ProviderField field) {
  static constexpr std::array<std::string_view, 10> kLabels = {
      "Name", "URL", "Key", "Protocol", "Auth", "Sign in", "Cache Strategy", "Prompt Cache Key", "Enabled", "Headers"};
  const auto i = static_cast<std::size_t>(field);
  return i < kLabels.size() ? kLabels[i] : std::string_view();
}

std::vector<OptionEntry> protocol_choices(bool custom) {
  std::vector<OptionEntry> out;
  if (!custom) out.push_back({"Default / unset", ""});
  const std::span<const ProtocolChoice> table = custom ? std::span<const ProtocolChoice>(kCustomProtocols)
                                                       : std::span<const ProtocolChoice>(kProtocols);
  for (const ProtocolChoice& choice : table)
    out.push_back({choice.protocol == Protocol::ZaiMessages ? zai_protocol_label() : std::string(choice.label),
                   std::string(protocol_name(choice.protocol))});
  return out;
}

std::vector<OptionEntry> auth_choices(std::string_view protocol) {
  const OptionEntry bearer{"Bearer Token", "bearer_token"};
  const OptionEntry x_api_key{"Anthropic X-API-Key", "anthropic_x_api_key"};
  const OptionEntry azure{"Azure API Key", "azure_api_key"};
  std::vector<OptionEntry> out = {{"Default / unset", ""}};
  const auto p = config::protocol_from_str(protocol);
  if (!p) return out;
  switch (*p) {
    case Protocol::Anthropic:
    case Protocol::MinimaxMessages: out.insert(out.end(), {x_api_key, bearer}); break;
    case Protocol::DeepseekMessages:
    case Protocol::FireworksMessages:
    case Protocol::OpenRouterMessages:
    case Protocol::OllamaMessages:
    case Protocol::DeepInfraChatCompletions:
    case Protocol::QwenCloudChatCompletions:
    case Protocol::MistralChatCompletions: out.push_back(bearer); break;
    case Protocol::Copilot: out.push_back({"Copilot CLI Login", "copilot_cli_login"}); break;
    case Protocol::KimiCodeMessages: out.insert(out.end(), {{"Kimi Code Device Login", "kimi_code_device"}, bearer}); break;
    case Protocol::OpenAi:
    case Protocol::OpenAiChatCompletions: out.insert(out.end(), {{"No Auth", "no_auth"}, bearer, azure}); break;
    case Protocol::XiaomiChatCompletions:
    case Protocol::GoogleAiChatCompletions:
    case Protocol::ZaiMessages:
    case Protocol::NeuralwattChatCompletions:
    case Protocol::MoonshotChatCompletions:
    case Protocol::OpencodeGoChatCompletions: out.insert(out.end(), {bearer, azure}); break;
    case Protocol::CodexResponses: out.push_back({"Codex Device Login", "codex_device"}); break;
    case Protocol::UmansMessages:
    case Protocol::Test: break;
  }
  return out;
}

std::vector<OptionEntry> cache_strategy_choices() {
  return {{"Default", ""}, {"Provider Managed", "provider_managed"}, {"Anthropic Breakpoints", "anthropic_breakpoints"}};
}

std::string_view cache_strategy_label(std::string_view value) {
  if (value == "provider_managed") return "Provider Managed";
  if (value == "anthropic_breakpoints") return "Anthropic Breakpoints";
  return "Default";
}

std::expected<std::optional<config::ProviderProtocol>, std::string> parse_protocol(std::string_view text) {
  const std::string_view t = base::trim_ascii(text, base::kLineSpace);
  if (t.empty()) return std::nullopt;
  if (auto p = config::protocol_from_str(t)) return p;
  return std::unexpected("unknown provider protocol " + std::string(t));
}

std::expected<std::optional<std::string>, std::string> parse_auth_format(std::string_view text) {
  const std::string_view t = base::trim_ascii(text, base::kLineSpace);
  if (t.empty()) return std::nullopt;
  for (std::string_view accepted :
       {"no_auth", "bearer_token", "anthropic_x_api_key", "azure_api_key", "codex_device", "kimi_code_device"})
    if (t == accepted) return std::string(t);
  return std::unexpected("unknown auth format " + std::string(t));
}

std::string protocol_url_help(std::string_view protocol) {
  const auto p = config::protocol_from_str(protocol);
  if (!p) return "Enter the base URL. Ostrawind appends the endpoint path.";
  switch (*p) {
    case Protocol::Anthropic:
    case Protocol::OpenRouterMessages:
    case Protocol::KimiCodeMessages: return "Base URL only. Omit `/v1/messages`; Ostrawind appends it.";
    case Protocol::FireworksMessages: return "Base URL only. Omit `/v1/messages`; trailing `/v1` is rejected.";
    case Protocol::OpenAi: return "Base URL. Omit `/v1/responses`. Trailing `/v1` accepted; Azure: use /openai/v1.";
    case Protocol::OpenAiChatCompletions:
    case Protocol::DeepInfraChatCompletions:
    case Protocol::NeuralwattChatCompletions:
    case Protocol::XiaomiChatCompletions:
    case Protocol::GoogleAiChatCompletions:
    case Protocol::MoonshotChatCompletions:
    case Protocol::OpencodeGoChatCompletions:
    case Protocol::QwenCloudChatCompletions:
    case Protocol::MistralChatCompletions: return "Versioned base. Omit `/chat/completions`; Ostrawind appends it.";
    case Protocol::OllamaMessages: return "Base URL without `/v1`; Ostrawind appends `/v1/messages`.";
    case Protocol::Copilot: return "GitHub Copilot needs no URL. Sign in with the Copilot CLI.";
    default: return "Enter the base URL. Ostrawind appends the endpoint path.";
  }
}

std::string protocol_url_placeholder(std::string_view protocol) {
  // The vendor protocols show the base URL of the vendor's preset.
  const auto preset_url = [](std::string_view name) {
    const auto* preset = config::catalog_by_name(name);
    return preset && !preset->default_base_url.empty() ? std::string(preset->default_base_url) : std::string(kExampleOrigin);
  };
  const auto p = config::protocol_from_str(protocol);
  if (!p) return std::string(kExampleOrigin);
  switch (*p) {
    case Protocol::Anthropic: return preset_url("anthropic");
    case Protocol::FireworksMessages: return preset_url("fireworks");
    case Protocol::OpenRouterMessages: return preset_url("openrouter");
    case Protocol::OllamaMessages: return preset_url("ollama-cloud");
    case Protocol::OpenAi: return preset_url("openai");
    case Protocol::DeepInfraChatCompletions: return preset_url("deepinfra");
    case Protocol::KimiCodeMessages: return preset_url("kimicode");
    case Protocol::OpenAiChatCompletions: return "https://api.openai.com/v1";
    case Protocol::Copilot: return {};
    case Protocol::GoogleAiChatCompletions:
    case Protocol::XiaomiChatCompletions:
    case Protocol::NeuralwattChatCompletions:
    case Protocol::MoonshotChatCompletions:
    case Protocol::OpencodeGoChatCompletions:
    case Protocol::QwenCloudChatCompletions:
    case Protocol::MistralChatCompletions: return std::string(kExampleOrigin) + "/v1";
    default: return std::string(kExampleOrigin);
  }
}

const ProviderFormField* provider_form_field(const ProviderForm& form, ProviderField field) {
  const auto at = field_index(form, field);
  return at ? &form.fields[*at] : nullptr;
}

bool provider_form_changed(const ProviderForm& form) {
  return form.headers != form.original_headers ||
         std::any_of(form.fields.begin(), form.fields.end(), [](const ProviderFormField& f) { return f.changed(); });
}

bool open_provider_form(ConfiguratorState& state) {
  if (state.selected_pane() != PaneKind::providers || providers_dialog_open(state)) return false;
  const auto name = selected_provider_name(state);
  if (!name) return false;
  const std::vector<ProviderRow> rows = provider_rows(state.draft.authored, state.draft.validation);
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const ProviderRow& r) { return r.name == *name; });
  if (row == rows.end()) return false;
  const config::AuthoredProviderInstance* entry = entry_named(state, *name);
  ProviderForm form;
  form.name = *name;
  form.fields.push_back(plain_field(ProviderField::name, *name));
  if (row->protocol.text == "copilot")
    form.fields.push_back(plain_field(ProviderField::sign_in, std::string(kCopilotSignIn)));
  else
    form.fields.push_back(text_field(ProviderField::url, row->url.text, protocol_url_placeholder(row->protocol.text)));
  if (auth_mode_takes_key(row->auth.text))
    form.fields.push_back(text_field(ProviderField::key, row->key.text, std::string(kKeyPlaceholder)));
  form.fields.push_back(plain_field(ProviderField::protocol, row->protocol.text));
  form.fields.push_back(plain_field(ProviderField::auth, row->auth.text));
  const auto protocol = protocol_of(row->protocol.text);
  if (protocol == Protocol::Anthropic) form.fields.push_back(cache_field(entry));
  if (takes_prompt_cache_key(protocol)) form.fields.push_back(prompt_cache_field(entry));
  form.fields.push_back(toggle_field(ProviderField::enabled, !row->disabled));
  if (entry)
    for (const auto& [header, value] : entry->headers) form.headers.emplace_back(header, value);
  form.original_headers = form.headers;
  if (const auto* key = provider_form_field(form, ProviderField::key)) form.key_opened_with = key->input->opened_with;
  form.focus = 1;
  state.provider_form = std::move(form);
  return true;
}

void apply_provider_choice(ProviderForm& form, ProviderField field, std::string value,
                           const config::AuthoredProviderInstance* entry) {
  const auto at = field_index(form, field);
  if (!at) return;
  form.fields[*at].value = value;
  form.fields[*at].input.reset();
  if (field == ProviderField::protocol) {
    const auto protocol = protocol_of(value);
    if (protocol == Protocol::Anthropic)
      insert_after(form, ProviderField::auth, cache_field(entry));
    else
      remove_field(form, ProviderField::cache_strategy);
    if (takes_prompt_cache_key(protocol))
      insert_after(form, ProviderField::auth, prompt_cache_field(entry));
    else
      remove_field(form, ProviderField::prompt_cache_key);
  } else if (field == ProviderField::auth) {
    const auto key = field_index(form, ProviderField::key);
    if (auth_mode_takes_key(base::trim_ascii(value, base::kLineSpace)) && !key) {
      // Back with the text it had when it went, still compared with the text the form opened with.
      ProviderFormField restored{ProviderField::key, {}, {}, SingleLineInput(form.stashed_key.value_or("")),
                                 std::string(kKeyPlaceholder)};
      restored.input->opened_with = form.key_opened_with;
      form.stashed_key.reset();
      insert_after(form, ProviderField::url, std::move(restored));
    } else if (!auth_mode_takes_key(base::trim_ascii(value, base::kLineSpace)) && key) {
      form.stashed_key = form.fields[*key].text();
      remove_field(form, ProviderField::key);
    }
  }
}

bool keep_provider_form(ConfiguratorState& state, ProviderForm form) {
  if (!provider_form_changed(form)) {
    set_status_message(state, "No provider changes to keep.", StatusKind::info);
    return true;
  }
  if (!form_choices_parse(form)) {
    state.provider_form = std::move(form);
    set_status_message(state, "Provider edit has invalid protocol or auth.", StatusKind::error);
    return false;
  }
  config::AuthoredConfig& layer = state.draft.authored;
  const auto it = layer.providers.find(form.name);
  const bool present = it != layer.providers.end();
  const bool was_off = present && it->second.enabled == false;
  const auto probe = state.workers->probe_statuses.find(form.name);
  const bool probe_ok = probe != state.workers->probe_statuses.end() && probe->second.kind == ProbeStatus::Kind::succeeded;
  const ProviderFormField* enabled = provider_form_field(form, ProviderField::enabled);
  const bool only_enabled =
      enabled && enabled->changed() && form.headers == form.original_headers &&
      std::ranges::all_of(form.fields, [](const ProviderFormField& f) { return f.field == ProviderField::enabled || !f.changed(); });
  std::vector<PruneEntry> offer;
  if (present && !was_off && enabled && enabled->changed() && enabled->text() == "disabled") {
    offer = provider_prune_offer(layer, state.draft.validation, form.name);
    clear_provider_references(layer, state.draft.validation, form.name);
  }
  if (auto entry = layer.providers.find(form.name); entry != layer.providers.end()) {
    if (form.headers != form.original_headers) {
      entry->second.headers.clear();
      for (const auto& [header, value] : form.headers) entry->second.headers.insert_or_assign(header, value);
    }
    for (const ProviderFormField& field : form.fields)
      if (field.changed()) write_field(entry->second, form, field);
  }
  state.draft.mark_edited();
  state.save_note.reset();
  // Switching a provider back on alone keeps a probe that answered; any other change probes again.
  const auto kept = layer.providers.find(form.name);
  if (kept == layer.providers.end() || !kept->second.is_enabled())
    forget_provider_probe(state, form.name);
  else if (!(only_enabled && (!was_off || probe_ok))) {
    forget_provider_probe(state, form.name);
    start_provider_probe(state, form.name);
  }
  restart_provider_discovery(state);
  set_status_message(state, "Kept provider changes.", StatusKind::success);
  open_prune_dialog(state, std::move(offer));
  return true;
}

bool handle_provider_form_key(ConfiguratorState& state, const tk::KeyEvent& key) {
  if (state.selected_pane() != PaneKind::providers || !state.provider_form) return false;
  if (state.provider_headers_editor) return handle_headers_key(state, key);
  if (state.provider_option_picker) return handle_option_picker_key(state, key);
  ProviderForm& form = *state.provider_form;
  if (key_matches_default(key, "configurator-form-save")) return keep_open_form(state);
  switch (key.code.kind()) {
    case KeyCodeKind::Esc: roll_back_form(state); return true;
    case KeyCodeKind::Up:
      if (form.focus > 0) --form.focus;
      return true;
    case KeyCodeKind::Down: form.focus = std::min(form.focus + 1, form.fields.size() + 2); return true;
    case KeyCodeKind::Enter: return handle_form_enter(state);
    default: break;
  }
  ProviderFormField* field = focused_field(form);
  if (field && field->input) {
    // A key never holds blanks: typed ones are dropped as pasted ones are trimmed.
    const bool blank = key.code.kind() == KeyCodeKind::Char && key.code.character() == U' ';
    if (!(field->field == ProviderField::key && blank)) field->input->handle_key(key);
  }
  // The form holds the keys while it is open, so a pane switch never drops an edit.
  return true;
}

bool provider_form_text_input(ConfiguratorState& state, std::string_view text) {
  if (state.selected_pane() != PaneKind::providers || !state.provider_form) return false;
  if (state.provider_headers_editor) {
    auto& cell = state.provider_headers_editor->cell_edit;
    return cell && cell->input.insert_text(text);
  }
  if (state.provider_option_picker) return false;
  ProviderFormField* field = focused_field(*state.provider_form);
  if (!field || !field->input) return false;
  return field->input->insert_text(field->field == ProviderField::key ? base::trim_ascii(text, base::kLineSpace) : text);
}

void render_provider_form(const ConfiguratorState& state, tk::Rect area, tk::Buffer& buffer, const Theme& theme,
                          std::optional<tk::Position>& cursor) {
  if (area.width < 2 || area.height < 2) return;
  const ProviderForm& form = *state.provider_form;
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const tk::Style body = theme.to_style(ThemeToken::body);
  const std::uint16_t width = area.width;
  const std::size_t value_room = width > 16 ? width - 16u : 0u;
  const std::size_t wrap_width = width > 3 ? width - 2u : 1u;
  const ProviderField focus = focused_item(form);
  std::vector<tk::Line> lines;
  std::optional<std::size_t> selected_line;
  std::optional<std::size_t> input_line;
  auto push_row = [&](ProviderField id, const std::string& value, bool quiet) {
    const bool focused = focus == id;
    if (focused) selected_line = lines.size();
    std::string label(provider_field_label(id));
    if (label.size() < 10) label.insert(0, 10 - label.size(), ' ');
    lines.push_back(line_of({{label + ": ", muted},
                             {first_chars(tui_text::sanitize(value), value_room), focused ? selected_style(theme) : quiet ? muted : body}}));
  };
  const auto* protocol = provider_form_field(form, ProviderField::protocol);
  const std::string protocol_text = protocol ? std::string(base::trim_ascii(protocol->text(), base::kLineSpace)) : std::string();
  for (const ProviderFormField& field : form.fields) {
    const bool read_only = field.field == ProviderField::name || field.field == ProviderField::sign_in;
    if (focus == field.field && field.input) input_line = lines.size();
    push_row(field.field, row_value_text(form, field), read_only || field.text().empty());
    if (field.field == ProviderField::url)
      for (std::string& line : wrap_words(protocol_url_help(protocol_text), wrap_width)) lines.push_back(line_of({{std::move(line), muted}}));
  }
  push_row(ProviderField::headers, headers_value(form) + "  \u25be", form.headers.empty());
  const auto* auth = provider_form_field(form, ProviderField::auth);
  if (auto notice = provider_notice(protocol_text, auth ? base::trim_ascii(auth->text(), base::kLineSpace) : std::string_view())) {
    lines.emplace_back();
    for (std::string& line : wrap_words(*notice, wrap_width)) lines.push_back(line_of({{std::move(line), body}}));
  }
  lines.emplace_back();
  for (const auto& [id, label] : {std::pair{ProviderField::save, "Save"}, std::pair{ProviderField::cancel, "Cancel"}}) {
    const bool here = focus == id;
    if (here) selected_line = lines.size();
    lines.push_back(line_of({{std::string(here ? "> " : "  ") + label, here ? selected_style(theme) : body}}));
  }
  const std::uint16_t inner_height = area.height - 2u;
  const std::uint16_t offset = tui::scroll_offset_for_selection(selected_line, inner_height);
  const std::size_t total = lines.size();
  tk::Paragraph paragraph;
  paragraph.text.lines = std::move(lines);
  const tk::Line hints = tui::key_hint_line({{{form_key_label("configurator-form-save", "Ctrl+S")}, "Save"}}, width, 0, theme);
  paragraph.block = tui::titled_block_with_footer("Edit Provider: " + tui_text::sanitize(form.name), theme, hints);
  paragraph.scroll = tk::ScrollOffset{offset, 0};
  paragraph.render(area, buffer);
  tui::render_block_scrollbar(area, total, offset, inner_height, buffer, theme);
  if (!input_line || *input_line < offset || *input_line >= offset + inner_height || width <= 16) return;
  const ProviderFormField& field = form.fields[form.focus];
  const auto y = static_cast<std::uint16_t>(area.y + 1 + (*input_line - offset));
  const auto x = static_cast<std::uint16_t>(area.x + 13);
  const auto input_width = static_cast<std::uint16_t>(width - 16);
  if (field.field == ProviderField::key && !is_environment_reference(field.text()))
    draw_input(masked_input(*field.input), x, y, input_width, buffer, theme, cursor);
  else
    draw_input(*field.input, x, y, input_width, buffer, theme, cursor);
}

void render_provider_option_picker(const ConfiguratorState::ProviderOptionPicker& picker, tk::Rect area,
                                   tk::Buffer& buffer, const Theme& theme) {
  render_option_picker(option_picker_view(picker.title, std::string(provider_field_label(picker.field)), picker.options,
                                          picker.cursor),
                       area, buffer, theme);
}

}  // namespace ow::cli::configurator
