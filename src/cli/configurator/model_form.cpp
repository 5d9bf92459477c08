#include "cli/configurator/model_form.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text_space.hpp"
#include "cli/configurator/state.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "config/inference.hpp"
#include "config/request_options.hpp"

namespace ow::cli::configurator {
namespace {

using FieldKind = FormFieldKind;
using Reasoning = config::ModelReasoningCapability;

constexpr std::string_view kLabels[] = {
    "Name", "Provider", "Wire Model", "Class", "Variant", "Tool Loading", "Edit Format", "Supports Vision",
    "Context Window", "Max Tokens (ceiling)", "Max Output / Turn", "Max Tool Batch Size", "Reasoning", "Effort Set",
    "Levels", "Default Level", "Can Disable", "Stop Sequences", "Compaction Threshold", "Compaction Strategy",
    "Cache Warming Interval (s)", "Parent Model", "Service Tier (priority; fast alias)", "Speed", "Fail Fast",
};
static_assert(std::size(kLabels) == static_cast<std::size_t>(FieldKind::fail_fast) + 1);

constexpr std::uint32_t kMaxCacheWarmingSecs = 86400;
constexpr std::size_t kIndent = 22;

bool numeric_input(FieldKind kind) {
  return kind == FieldKind::context_window || kind == FieldKind::max_tokens || kind == FieldKind::max_tool_batch_size;
}

FormField make_field(FieldKind kind, FieldState state, std::string value) {
  FormField field{kind, state, {}, std::nullopt};
  if (state == FieldState::text) field.input.emplace(std::string(), numeric_input(kind));
  set_form_field_value(field, std::move(value));
  return field;
}

std::string decimal(std::optional<std::uint32_t> value) { return value ? std::to_string(*value) : std::string(); }

std::string yes_no(bool value) { return value ? "yes" : "no"; }

bool reads_yes(std::string_view text) { return text == "yes" || text == "true"; }

std::string_view reasoning_kind(const Reasoning& reasoning) {
  if (reasoning.effort()) return "effort";
  if (reasoning.thinking()) return "thinking";
  return "none";
}

std::string_view tool_loading_text(core::ToolLoading loading) {
  switch (loading) {
    case core::ToolLoading::NativeDeferred: return "native_deferred";
    case core::ToolLoading::NoTools: return "no_tools";
    case core::ToolLoading::Eager: break;
  }
  return "eager";
}

bool has_reasoning_field(std::optional<config::ApiType> api) {
  return api != config::ApiType::OpenAiChatCompletions && api != config::ApiType::Test;
}

// The request-option fields the API type offers, in the capability set's order.
std::vector<std::pair<std::string, FieldKind>> request_option_fields(const AuthorForm& form) {
  std::vector<std::pair<std::string, FieldKind>> out;
  if (!form.api_type) return out;
  const auto caps = config::request_option_capabilities_for(
      *form.api_type, form.preset ? std::optional<std::string_view>(*form.preset) : std::nullopt, form.wire_model);
  for (const auto& [key, declaration] : caps.declarations()) {
    if (key.as_str() == "service_tier") out.emplace_back(key.as_str(), FieldKind::service_tier);
    if (key.as_str() == "speed") out.emplace_back(key.as_str(), FieldKind::speed);
    if (key.as_str() == "fail_fast") out.emplace_back(key.as_str(), FieldKind::fail_fast);
  }
  return out;
}

std::string option_value_text(const core::RequestOptionValue& value) {
  if (const auto* b = std::get_if<core::RequestOptionValue::Boolean>(&value.v)) return b->value ? "true" : "false";
  if (const auto* e = std::get_if<core::RequestOptionValue::Enum>(&value.v)) return e->value.as_str();
  return std::get<core::RequestOptionValue::Open>(value.v).value.as_str();
}

// The fields in form order, the reasoning sub-fields left to `refresh_reasoning_fields`.
struct FormValues {
  std::string name, class_, variant, tool_loading = "eager", edit_format, supports_vision, context_window,
      max_output, max_tokens, batch_size = "8", stop_sequences, threshold, strategy, warming, parent = "unset";
  core::RequestOptionAssignmentMap options;
  Reasoning reasoning;
};

void lay_out_fields(AuthorForm& form, const FormValues& v) {
  form.fields = {
      make_field(FieldKind::name, FieldState::text, v.name),
      make_field(FieldKind::provider, FieldState::read_only, form.provider),
      make_field(FieldKind::wire_model, FieldState::read_only, form.wire_model),
      make_field(FieldKind::class_, FieldState::choice, v.class_),
      make_field(FieldKind::variant, FieldState::choice, v.variant),
      make_field(FieldKind::tool_loading, FieldState::choice, v.tool_loading),
      make_field(FieldKind::edit_format, FieldState::choice, v.edit_format),
      make_field(FieldKind::supports_vision, FieldState::choice, v.supports_vision),
      make_field(FieldKind::context_window, FieldState::text, v.context_window),
      make_field(FieldKind::max_output, FieldState::text, v.max_output),
  };
  if (has_reasoning_field(form.api_type))
    form.fields.push_back(make_field(FieldKind::reasoning, FieldState::choice, std::string(reasoning_kind(v.reasoning))));
  form.fields.push_back(make_field(FieldKind::max_tokens, FieldState::text, v.max_tokens));
  form.fields.push_back(make_field(FieldKind::max_tool_batch_size, FieldState::text, v.batch_size));
  form.fields.push_back(make_field(FieldKind::stop_sequences, FieldState::text, v.stop_sequences));
  form.fields.push_back(make_field(FieldKind::compaction_threshold, FieldState::text, v.threshold));
  form.fields.push_back(make_field(FieldKind::parent_model, FieldState::choice, v.parent));
  for (const auto& [key, kind] : request_option_fields(form)) {
    const auto parsed = core::RequestOptionKey::make(key);
    const core::RequestOptionValue* value = parsed ? v.options.get(*parsed) : nullptr;
    form.fields.push_back(make_field(kind, FieldState::choice, value ? option_value_text(*value) : std::string()));
  }
  form.fields.push_back(make_field(FieldKind::compaction_strategy, FieldState::choice, v.strategy));
  form.fields.push_back(make_field(FieldKind::cache_warming_interval, FieldState::text, v.warming));
  refresh_reasoning_fields(form, v.reasoning);
}

std::optional<std::string> preset_name(const config::AuthoredConfig& layer, std::string_view provider) {
  const auto it = layer.providers.find(provider);
  if (it == layer.providers.end() || !it->second.kind.catalog()) return std::nullopt;
  return it->second.kind.catalog()->name;
}

std::string threshold_text(std::optional<float> threshold) {
  if (!threshold) return {};
  std::string text = fmt::format("{:.4f}", *threshold);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  text = base::trim_ascii(text, base::kLineSpace);
  if (text.empty() || text.size() > 19 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(text));
}

std::optional<std::uint32_t> u32_number(std::string_view text) {
  const auto n = whole_number(text);
  if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<double> decimal_number(std::string_view text) {
  const std::string owned(base::trim_ascii(text, base::kLineSpace));
  if (owned.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return value;
}

std::string thousands(std::uint64_t value) {
  return value >= 1000 ? std::to_string(value / 1000) + "K" : std::to_string(value);
}

std::expected<std::optional<std::uint32_t>, std::string> read_number(const AuthorForm& form, FieldKind kind,
                                                                     std::string_view subject) {
  const std::string text(base::trim_ascii(field_text(form, kind), base::kLineSpace));
  if (const auto error = validate_model_number(form_field_label(kind), text))
    return std::unexpected(std::string(subject) + " " + *error + ".");
  if (text.empty()) return std::optional<std::uint32_t>{};
  return u32_number(text);
}

std::expected<Reasoning, std::string> read_reasoning(const AuthorForm& form) {
  const std::string kind = find_field(form, FieldKind::reasoning) ? field_text(form, FieldKind::reasoning) : "none";
  const bool can_disable = reads_yes(field_text(form, FieldKind::can_disable));
  if (kind == "thinking") return Reasoning{Reasoning::Thinking{can_disable}};
  if (kind != "effort") return Reasoning{};
  Reasoning::Effort effort;
  effort.effort_set = std::string(base::trim_ascii(field_text(form, FieldKind::effort_set), base::kLineSpace));
  if (effort.effort_set.empty()) effort.effort_set = "custom";
  for (std::string& level : split_comma_list(field_text(form, FieldKind::levels))) {
    if (std::find(effort.levels.begin(), effort.levels.end(), level) != effort.levels.end())
      return std::unexpected("Duplicate effort level: " + level);
    effort.levels.push_back(std::move(level));
  }
  if (effort.levels.empty()) return std::unexpected(std::string("Effort reasoning requires at least one level."));
  const std::string level(base::trim_ascii(field_text(form, FieldKind::default_level), base::kLineSpace));
  if (!level.empty()) {
    if (std::find(effort.levels.begin(), effort.levels.end(), level) == effort.levels.end())
      return std::unexpected("Default level " + level + " must be one of the listed levels.");
    effort.default_level = level;
  }
  effort.can_disable = can_disable;
  if (effort.default_level == "none" && !can_disable)
    return std::unexpected(std::string("Default level none requires can_disable to be enabled."));
  return Reasoning{std::move(effort)};
}

std::expected<core::RequestOptionAssignmentMap, std::string> read_request_options(const AuthorForm& form,
                                                                                  std::string_view name) {
  if (!form.api_type) return core::RequestOptionAssignmentMap{};
  std::vector<std::string> pairs;
  for (const auto& [key, kind] : request_option_fields(form)) {
    if (!find_field(form, kind)) continue;
    const std::string text(base::trim_ascii(field_text(form, kind), base::kLineSpace));
    if (!text.empty()) pairs.push_back(key + "=" + text);
  }
  // A name alone sets no defaults; only typed pairs go through the selector grammar.
  if (pairs.empty()) return core::RequestOptionAssignmentMap{};
  std::string selector = std::string(name) + "[";
  for (std::size_t i = 0; i < pairs.size(); ++i) selector += (i ? "," : "") + pairs[i];
  selector += "]";
  const auto caps = config::request_option_capabilities_for(
      *form.api_type, form.preset ? std::optional<std::string_view>(*form.preset) : std::nullopt, form.wire_model);
  auto parsed = config::parse_model_selector(selector, caps);
  if (!parsed) {
    std::string message = "Request option defaults are invalid: " + parsed.error().display();
    if (selector.find("service_tier=fast") != std::string::npos)
      message += ". Use canonical service_tier=priority; fast is accepted as an alias, and ChatGPT-subscription "
                 "tiers are server-routed.";
    return std::unexpected(std::move(message));
  }
  return std::move(parsed->options);
}

}  // namespace

std::string_view form_field_label(FormFieldKind kind) { return kLabels[static_cast<std::size_t>(kind)]; }

std::string form_field_value(const FormField& field) { return field.input ? field.input->text() : field.value; }

void set_form_field_value(FormField& field, std::string value) {
  if (value == "<unset>" || value == "<fallback>") value.clear();
  field.value = value;
  if (field.input) {
    const bool digits = field.input->digits_only;
    field.input.emplace(std::move(value), digits);
  }
}

const FormField* find_field(const AuthorForm& form, FormFieldKind kind) {
  for (const FormField& field : form.fields)
    if (field.kind == kind) return &field;
  return nullptr;
}

FormField* find_field(AuthorForm& form, FormFieldKind kind) {
  return const_cast<FormField*>(find_field(static_cast<const AuthorForm&>(form), kind));
}

std::string field_text(const AuthorForm& form, FormFieldKind kind) {
  const FormField* field = find_field(form, kind);
  return field ? form_field_value(*field) : std::string();
}

CursorTarget form_cursor_target(const AuthorForm& form) {
  const std::size_t n = form.fields.size();
  if (form.cursor < n) return {FormTarget::field, form.fields[form.cursor].kind};
  if (form.cursor == n) return {FormTarget::save, {}};
  if (form.cursor == n + 1 && form.revert_offered) return {FormTarget::revert, {}};
  return {FormTarget::cancel, {}};
}

std::size_t form_last_position(const AuthorForm& form) { return form.fields.size() + (form.revert_offered ? 2 : 1); }

std::optional<config::ApiType> provider_api_type(const config::AuthoredConfig& layer, std::string_view provider) {
  const auto it = layer.providers.find(provider);
  if (it == layer.providers.end()) return std::nullopt;
  const config::AuthoredProviderInstance& entry = it->second;
  if (entry.protocol) return config::to_api_type(*entry.protocol);
  if (const auto* catalog = entry.kind.catalog()) {
    const auto* preset = config::catalog_by_name(catalog->name);
    if (!preset) return std::nullopt;
    return preset->default_protocol;
  }
  if (std::holds_alternative<config::AuthoredProviderKind::CustomAnthropicCompatible>(entry.kind.v))
    return config::ApiType::Anthropic;
  if (std::holds_alternative<config::AuthoredProviderKind::CustomOpenAiResponses>(entry.kind.v))
    return config::ApiType::OpenAi;
  return config::ApiType::OpenAiChatCompletions;
}

config::ModelReasoningCapability default_reasoning_for_api_type(std::optional<config::ApiType> api_type) {
  using config::ApiType;
  if (!api_type) return {};
  switch (*api_type) {
    case ApiType::OpenAi:
    case ApiType::GoogleAiChatCompletions:
    case ApiType::DeepseekMessages:
    case ApiType::FireworksMessages:
    case ApiType::NeuralwattChatCompletions:
    case ApiType::OpencodeGoChatCompletions:
    case ApiType::QwenCloudChatCompletions:
    case ApiType::MistralChatCompletions:
    case ApiType::CodexResponses:
    case ApiType::Copilot:
      return Reasoning{Reasoning::Effort{"custom", false, {"low", "medium", "high"}, "medium"}};
    case ApiType::Anthropic:
    case ApiType::XiaomiChatCompletions:
    case ApiType::ZaiMessages:
    case ApiType::MinimaxMessages:
    case ApiType::KimiCodeMessages:
    case ApiType::UmansMessages:
    case ApiType::MoonshotChatCompletions:
    case ApiType::OpenRouterMessages:
    case ApiType::OllamaMessages:
      return Reasoning{Reasoning::Thinking{true}};
    case ApiType::OpenAiChatCompletions:
    case ApiType::DeepInfraChatCompletions:
    case ApiType::Test:
      break;
  }
  return {};
}

void refresh_reasoning_fields(AuthorForm& form, config::ModelReasoningCapability reasoning) {
  const auto sub = [](FieldKind k) {
    return k == FieldKind::effort_set || k == FieldKind::levels || k == FieldKind::default_level || k == FieldKind::can_disable;
  };
  for (std::size_t i = form.fields.size(); i-- > 0;) {
    if (!sub(form.fields[i].kind)) continue;
    form.fields.erase(form.fields.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < form.cursor) --form.cursor;
  }
  form.reasoning = std::move(reasoning);
  const auto at = std::find_if(form.fields.begin(), form.fields.end(), [](const FormField& f) { return f.kind == FieldKind::reasoning; });
  if (at == form.fields.end()) return;
  const std::size_t position = static_cast<std::size_t>(at - form.fields.begin()) + 1;
  std::vector<FormField> added;
  if (const auto* thinking = form.reasoning.thinking()) {
    added.push_back(make_field(FieldKind::can_disable, FieldState::choice, yes_no(thinking->can_disable)));
  } else if (const auto* effort = form.reasoning.effort()) {
    const std::string set = effort->effort_set.empty() ? "custom" : effort->effort_set;
    const config::ReasoningEffortSet* named = config::reasoning_effort_set(set);
    added.push_back(make_field(FieldKind::effort_set, FieldState::choice, set));
    if (named) {
      std::vector<std::string> levels(named->levels.begin(), named->levels.end());
      added.push_back(make_field(FieldKind::levels, FieldState::read_only, join_with_commas(levels)));
    } else {
      added.push_back(make_field(FieldKind::levels, FieldState::text, join_with_commas(effort->levels)));
    }
    added.push_back(make_field(FieldKind::default_level, FieldState::choice,
                               effort->default_level ? *effort->default_level
                               : named               ? std::string(named->default_level)
                                                     : std::string()));
    added.push_back(make_field(FieldKind::can_disable, FieldState::choice, yes_no(effort->can_disable)));
  }
  form.fields.insert(form.fields.begin() + static_cast<std::ptrdiff_t>(position), std::make_move_iterator(added.begin()),
                     std::make_move_iterator(added.end()));
}

void suggest_tool_batch_size(AuthorForm& form) {
  if (form.batch_size_touched || catalog_model_for_name(field_text(form, FieldKind::name))) return;
  if (FormField* field = find_field(form, FieldKind::max_tool_batch_size)) set_form_field_value(*field, "8");
}

AuthorForm new_author_form(const config::AuthoredConfig& layer, std::string_view provider, std::string_view id) {
  AuthorForm form;
  form.title = "Add Custom Model";
  form.provider = std::string(provider);
  form.wire_model = std::string(id);
  form.api_type = provider_api_type(layer, provider);
  form.preset = preset_name(layer, provider);
  FormValues v;
  v.name = form.provider + "/" + form.wire_model;
  const auto match = catalog_model_for_name(v.name);
  const config::CatalogModel* model = match ? match->model : nullptr;
  v.class_ = model ? std::string(config::as_str(model->class_)) : "full";
  v.variant = model ? std::string(config::as_str(model->variant)) : "other";
  if (model) {
    v.context_window = decimal(model->context_window);
    v.max_tokens = decimal(model->max_tokens);
    v.batch_size = std::to_string(model->max_tool_batch_size);
    v.warming = decimal(config::catalog_cache_warming_interval_secs(match->provider->name, model->effective_name()));
    v.reasoning = model->reasoning.to_model_capability();
  } else {
    v.reasoning = default_reasoning_for_api_type(form.api_type);
  }
  if (!has_reasoning_field(form.api_type)) v.reasoning = {};
  lay_out_fields(form, v);
  return form;
}

AuthorForm edit_author_form(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                            const ModelEntry& entry) {
  AuthorForm form;
  form.title = "Edit Model: " + entry.name;
  form.previous_name = entry.name;
  form.revert_offered = entry.catalog && entry.authored;
  const auto own = layer.models.find(entry.name);
  const config::AuthoredModelOverride* authored = own == layer.models.end() ? nullptr : &own->second;
  form.batch_size_touched = authored && authored->max_tool_batch_size;
  FormValues v;
  v.name = entry.name;
  const auto resolved = effective.config.models.find(entry.name);
  if (resolved != effective.config.models.end()) {
    const config::ModelConfig& m = resolved->second;
    form.provider = m.provider;
    form.wire_model = m.provider_name;
    const auto meta = effective.model_classes.find(entry.name);
    v.class_ = std::string(config::as_str(meta == effective.model_classes.end() ? config::ModelClass::full : meta->second.class_));
    v.variant = std::string(config::as_str(m.variant));
    v.tool_loading = std::string(tool_loading_text(m.tool_loading));
    v.edit_format = m.edit_format.value_or("");
    // Values the expansion derives (vision, the output reserve, the compaction threshold and
    // strategy, cache warming) show only when the entry sets them, empty meaning automatic:
    // saving an untouched form must not write the derived defaults into the entry.
    if (authored && authored->supports_vision) v.supports_vision = yes_no(*authored->supports_vision);
    v.context_window = decimal(m.context_window);
    v.max_tokens = decimal(m.max_tokens);
    if (authored) v.max_output = decimal(authored->max_output_tokens_per_turn);
    v.batch_size = std::to_string(m.max_tool_batch_size);
    v.stop_sequences = join_with_commas(m.stop_sequences);
    if (authored) v.threshold = threshold_text(authored->compaction_threshold);
    if (authored && authored->compaction_strategy)
      v.strategy = *authored->compaction_strategy == config::CompactionStrategy::native ? "native" : "local";
    if (authored) v.warming = decimal(authored->cache_warming_interval_secs);
    v.parent = m.inherits.value_or("unset");
    v.options = m.request_option_defaults;
    v.reasoning = m.reasoning.value_or(Reasoning{});
  } else {
    // A disabled model: its entry laid over the catalog model.
    const config::CatalogModel* base = catalog_base_for(layer, entry.provider, entry.name);
    const config::AuthoredModelOverride none;
    const config::AuthoredModelOverride& e = authored ? *authored : none;
    form.provider = entry.provider;
    form.wire_model = e.provider_name ? *e.provider_name : base ? std::string(base->name) : entry.wire_model;
    v.class_ = std::string(config::as_str(e.class_ ? *e.class_ : base ? base->class_ : config::ModelClass::full));
    v.variant = std::string(config::as_str(e.variant ? *e.variant : base ? base->variant : config::ModelVariant::other));
    v.tool_loading = std::string(tool_loading_text(e.tool_loading.value_or(core::ToolLoading::Eager)));
    v.edit_format = e.edit_format.value_or("");
    if (e.supports_vision) v.supports_vision = yes_no(*e.supports_vision);
    v.context_window = decimal(e.context_window ? e.context_window : base ? base->context_window : std::nullopt);
    v.max_tokens = decimal(e.max_tokens ? e.max_tokens : base ? base->max_tokens : std::nullopt);
    v.max_output = decimal(e.max_output_tokens_per_turn);
    v.batch_size = std::to_string(e.max_tool_batch_size ? *e.max_tool_batch_size : base ? base->max_tool_batch_size : 8u);
    v.stop_sequences = join_with_commas(e.stop_sequences);
    v.threshold = threshold_text(e.compaction_threshold);
    if (e.compaction_strategy) v.strategy = *e.compaction_strategy == config::CompactionStrategy::native ? "native" : "local";
    v.warming = decimal(e.cache_warming_interval_secs);
    v.parent = e.inherits ? e.inherits->as_str() : "unset";
    v.options = e.request_option_defaults;
    std::optional<Reasoning> catalog_reasoning;
    if (base) catalog_reasoning = base->reasoning.to_model_capability();
    if (e.reasoning) {
      std::vector<config::ConfigDiagnostic> ignored;
      v.reasoning = e.reasoning->merge_onto(catalog_reasoning, entry.name, ignored);
    } else {
      v.reasoning = catalog_reasoning.value_or(Reasoning{});
    }
  }
  form.api_type = provider_api_type(layer, form.provider);
  form.preset = preset_name(layer, form.provider);
  if (!has_reasoning_field(form.api_type)) v.reasoning = {};
  lay_out_fields(form, v);
  return form;
}

std::optional<FieldChoices> field_choices(const AuthorForm& form, const config::EffectiveConfig& effective,
                                          FormFieldKind kind) {
  FieldChoices c;
  switch (kind) {
    case FieldKind::class_: c = {"Select Class", {{"Full", "full"}, {"Mini", "mini"}, {"Nano", "nano"}}}; break;
    case FieldKind::variant:
      c = {"Select Variant", {{"Claude", "claude"}, {"OpenAI", "openai"}, {"Gemini", "gemini"}, {"Other", "other"}}};
      break;
    case FieldKind::tool_loading:
      c = {"Select Tool Loading", {{"Eager", "eager"}, {"Native Deferred", "native_deferred"}, {"No Tools", "no_tools"}}};
      break;
    case FieldKind::edit_format:
      c = {"Select Edit Format",
           {{"Default (search & replace)", ""}, {"Hashline", "hashline"}, {"Patch (V4A)", "patch"},
            {"Search & Replace", "search_replace"}}};
      break;
    case FieldKind::supports_vision: c = {"Supports Vision", {{"Inherit", ""}, {"Yes", "yes"}, {"No", "no"}}}; break;
    case FieldKind::reasoning:
      c = {"Select Reasoning", {{"None", "none"}, {"Effort", "effort"}, {"Thinking", "thinking"}}};
      break;
    case FieldKind::effort_set: {
      c.title = "Select Effort Set";
      // The legacy sets stay readable in stored configurations but are not offered.
      for (const config::ReasoningEffortSet& set : config::current_reasoning_effort_sets())
        c.options.push_back({std::string(set.label), std::string(set.name)});
      c.options.push_back({"Custom", "custom"});
      break;
    }
    case FieldKind::default_level:
      c.title = "Select Default Level";
      c.options.push_back({"Unset", ""});
      for (std::string& level : split_comma_list(field_text(form, FieldKind::levels))) c.options.push_back({level, level});
      break;
    case FieldKind::can_disable: c = {"Can Disable Reasoning", {{"Yes", "yes"}, {"No", "no"}}}; break;
    case FieldKind::compaction_strategy:
      c = {"Select Compaction Strategy", {{"Default", ""}, {"Local", "local"}, {"Native", "native"}}};
      break;
    case FieldKind::parent_model:
      c.title = "Select Parent Model";
      c.options.push_back({"Default / unset", "unset"});
      for (const auto& [name, model] : effective.config.models)
        if (name != form.previous_name) c.options.push_back({name, name});
      break;
    case FieldKind::service_tier:
    case FieldKind::speed:
    case FieldKind::fail_fast: {
      if (!form.api_type) return std::nullopt;
      const auto caps = config::request_option_capabilities_for(
          *form.api_type, form.preset ? std::optional<std::string_view>(*form.preset) : std::nullopt, form.wire_model);
      const std::string_view key = kind == FieldKind::service_tier ? "service_tier" : kind == FieldKind::speed ? "speed" : "fail_fast";
      const core::RequestOptionDeclaration* declaration = caps.get(key);
      if (!declaration) return std::nullopt;
      c.title = kind == FieldKind::service_tier ? "Select service_tier (priority; fast alias; subscription tier is server-routed)"
                                           : "Select " + std::string(key);
      c.options.push_back({"Unset", ""});
      if (declaration->value_kind == core::RequestOptionValueKind::Boolean) {
        c.options.push_back({"True", "true"});
        c.options.push_back({"False", "false"});
      } else {
        for (const auto& value : declaration->accepted_values) c.options.push_back({value.as_str(), value.as_str()});
      }
      break;
    }
    default: return std::nullopt;
  }
  append_current_option(c.options, field_text(form, kind));
  return c;
}

void apply_field_choice(AuthorForm& form, FormFieldKind kind, const std::string& value) {
  FormField* field = find_field(form, kind);
  if (!field) return;
  if (kind == FieldKind::reasoning) {
    Reasoning reasoning;
    if (value == "effort") reasoning = default_reasoning_for_api_type(config::ApiType::OpenAi);
    else if (value == "thinking") reasoning = Reasoning{Reasoning::Thinking{true}};
    set_form_field_value(*field, value);
    refresh_reasoning_fields(form, std::move(reasoning));
    return;
  }
  if (kind == FieldKind::effort_set) {
    const bool can_disable = reads_yes(field_text(form, FieldKind::can_disable));
    const std::string set = value.empty() ? "custom" : value;
    Reasoning::Effort effort;
    effort.can_disable = can_disable;
    if (const config::ReasoningEffortSet* named = config::reasoning_effort_set(set)) {
      effort.effort_set = std::string(named->name);
      effort.levels.assign(named->levels.begin(), named->levels.end());
      effort.default_level = std::string(named->default_level);
    } else {
      effort.effort_set = "custom";
      effort.levels = split_comma_list(field_text(form, FieldKind::levels));
      const std::string level(base::trim_ascii(field_text(form, FieldKind::default_level), base::kLineSpace));
      if (std::find(effort.levels.begin(), effort.levels.end(), level) != effort.levels.end()) effort.default_level = level;
    }
    refresh_reasoning_fields(form, Reasoning{std::move(effort)});
    return;
  }
  set_form_field_value(*field, value);
  if (kind == FieldKind::max_tool_batch_size) form.batch_size_touched = true;
}

std::optional<std::string> validate_model_number(std::string_view field, std::string_view text) {
  text = base::trim_ascii(text, base::kLineSpace);
  if (text.empty()) {
    if (field == form_field_label(FieldKind::max_tool_batch_size)) return "must be a positive integer";
    return std::nullopt;
  }
  const auto n = u32_number(text);
  if (!n) return "must be a positive integer";
  if (*n == 0) return "must be greater than 0";
  return std::nullopt;
}

std::expected<AuthoredModel, std::string> read_model_form(const AuthorForm& form) {
  AuthoredModel m;
  m.name = std::string(base::trim_ascii(field_text(form, FieldKind::name), base::kLineSpace));
  if (m.name.empty()) return std::unexpected(std::string("Model name cannot be empty."));
  m.provider = form.provider;
  m.wire_model = form.wire_model;
  const std::string class_ = field_text(form, FieldKind::class_);
  m.class_ = class_ == "mini" ? config::ModelClass::mini : class_ == "nano" ? config::ModelClass::nano : config::ModelClass::full;
  m.variant = config::model_variant_from_string(field_text(form, FieldKind::variant));
  const std::string loading = field_text(form, FieldKind::tool_loading);
  m.tool_loading = loading == "native_deferred" ? core::ToolLoading::NativeDeferred
                   : loading == "no_tools"      ? core::ToolLoading::NoTools
                                                : core::ToolLoading::Eager;
  if (const std::string format(base::trim_ascii(field_text(form, FieldKind::edit_format), base::kLineSpace)); !format.empty()) m.edit_format = format;
  if (const std::string vision = field_text(form, FieldKind::supports_vision); !vision.empty()) m.supports_vision = reads_yes(vision);
  const std::pair<FieldKind, std::string_view> numbers[] = {
      {FieldKind::context_window, "Context Window"}, {FieldKind::max_tokens, "Max Tokens"}, {FieldKind::max_output, "Max Output / Turn"}};
  std::optional<std::uint32_t>* targets[] = {&m.context_window, &m.max_tokens, &m.max_output_tokens_per_turn};
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    auto value = read_number(form, numbers[i].first, numbers[i].second);
    if (!value) return std::unexpected(value.error());
    *targets[i] = *value;
  }
  auto batch = read_number(form, FieldKind::max_tool_batch_size, "Max Tool Batch Size");
  if (!batch) return std::unexpected(batch.error());
  m.max_tool_batch_size = batch->value_or(8);
  auto reasoning = read_reasoning(form);
  if (!reasoning) return std::unexpected(reasoning.error());
  m.reasoning = std::move(*reasoning);
  m.stop_sequences = split_comma_list(field_text(form, FieldKind::stop_sequences));
  if (const std::string text(base::trim_ascii(field_text(form, FieldKind::compaction_threshold), base::kLineSpace)); !text.empty()) {
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::unexpected(std::string("Compaction Threshold must be a number."));
    if (!(value > 0.0f && value < 1.0f)) return std::unexpected(std::string("Compaction Threshold must be in (0.0, 1.0)."));
    m.compaction_threshold = value;
  }
  const std::string strategy(base::trim_ascii(field_text(form, FieldKind::compaction_strategy), base::kLineSpace));
  if (strategy == "local") m.compaction_strategy = config::CompactionStrategy::local;
  if (strategy == "native") m.compaction_strategy = config::CompactionStrategy::native;
  if (const std::string text(base::trim_ascii(field_text(form, FieldKind::cache_warming_interval), base::kLineSpace)); !text.empty()) {
    const auto secs = u32_number(text);
    if (!secs) return std::unexpected(std::string("Cache Warming Interval must be a whole number."));
    if (*secs > kMaxCacheWarmingSecs)
      return std::unexpected(fmt::format("Cache Warming Interval must be 0 (disabled) or between 1 and {} seconds.",
                                         kMaxCacheWarmingSecs));
    m.cache_warming_interval_secs = *secs;
  }
  if (const FormField* parent = find_field(form, FieldKind::parent_model)) {
    const std::string text = form_field_value(*parent);
    if (text != "unset" && !text.empty()) {
      auto target = config::ModelInheritanceTargetV1::make(text);
      if (!target) return std::unexpected("Inheritance target is invalid: " + target.error().display());
      m.inherits = std::move(*target);
    }
  }
  auto options = read_request_options(form, m.name);
  if (!options) return std::unexpected(options.error());
  m.request_option_defaults = std::move(*options);
  return m;
}

std::optional<std::vector<std::string>> effort_choices(const config::EffectiveConfig& effective, std::string_view model) {
  const auto it = effective.config.models.find(model);
  if (it == effective.config.models.end() || !it->second.reasoning || it->second.reasoning->is_no_reasoning())
    return std::nullopt;
  std::vector<std::string> out{"Default"};
  if (const auto* effort = it->second.reasoning->effort(); effort && !effort->levels.empty()) {
    for (const std::string& level : effort->levels)
      if (std::find(out.begin() + 1, out.end(), level) == out.end()) out.push_back(level);
  } else if (it->second.reasoning->can_disable()) {
    out.push_back("off");
  }
  return out;
}

std::optional<Annotation> max_output_annotation(const AuthorForm& form) {
  const auto wanted = whole_number(field_text(form, FieldKind::max_output));
  if (!wanted) return std::nullopt;
  const std::string indent(kIndent, ' ');
  const auto ceiling = whole_number(field_text(form, FieldKind::max_tokens));
  if (ceiling && *ceiling < *wanted)
    return Annotation{indent + fmt::format("exceeds max tokens ceiling ({}); the provider may reject the request", *ceiling),
                      Annotation::Kind::error};
  const auto context = whole_number(field_text(form, FieldKind::context_window));
  if (!context || *context == 0) return std::nullopt;
  const auto window = static_cast<std::uint32_t>(std::min<std::uint64_t>(*context, 0xFFFFFFFFull));
  std::uint64_t limit = config::output_token_defaults_for_context_window(window).max_output_tokens;
  if (ceiling && *ceiling < limit) limit = *ceiling;
  if (limit >= *wanted) return std::nullopt;
  return Annotation{indent + fmt::format("exceeds recommended limit of {} for a {}-token context window", limit, *context),
                    Annotation::Kind::warning};
}

std::optional<Annotation> compaction_annotation(const AuthorForm& form) {
  const auto context = whole_number(field_text(form, FieldKind::context_window));
  if (!context || *context == 0) return std::nullopt;
  const double c = static_cast<double>(*context);
  std::optional<std::uint64_t> reserve_out = whole_number(field_text(form, FieldKind::max_output));
  if (!reserve_out) reserve_out = whole_number(field_text(form, FieldKind::max_tokens));
  const std::optional<double> typed = decimal_number(field_text(form, FieldKind::compaction_threshold));
  const bool automatic = !typed || std::isnan(*typed);
  double w = 0;
  std::uint64_t reserve = 0;
  std::uint64_t percent = 0;
  if (automatic) {
    const auto window = static_cast<std::uint32_t>(std::min<std::uint64_t>(*context, 0xFFFFFFFFull));
    reserve = config::output_token_defaults_for_context_window(window).compaction_reserve_tokens;
    if (reserve_out) reserve = std::max(reserve, *reserve_out);
    // Whole percents in integers: the ratio is floored to two places before anything else.
    const std::int64_t left = static_cast<std::int64_t>(*context) - static_cast<std::int64_t>(reserve);
    const std::int64_t floored = left <= 0 ? 0 : static_cast<std::int64_t>((static_cast<unsigned __int128>(left) * 100) / *context);
    const std::int64_t clamped = std::clamp<std::int64_t>(floored, 1, 100);
    w = static_cast<double>(clamped) / 100.0;
    percent = static_cast<std::uint64_t>(clamped);
  } else {
    w = *typed;
    reserve = reserve_out.value_or(0);
    percent = w * 100 > 0 ? static_cast<std::uint64_t>(std::floor(w * 100 + 1e-9)) : 0;
  }
  const double product = w * c;
  const std::uint64_t trigger =
      product > 0 && std::isfinite(product) ? static_cast<std::uint64_t>(std::floor(product + 1e-6)) / 1000 * 1000 : 0;
  std::string label;
  if (w >= 1) {
    label = "off";
  } else if (reserve_out) {
    const double x = static_cast<double>(*reserve_out);
    const double t = static_cast<double>(trigger);
    label = t <= c - 2 * x ? "very safe" : t <= c - x ? "usually safer" : t <= c - 0.75 * x ? "risky" : "this is a bad idea";
  } else if (automatic) {
    label = "usually safer";
  } else {
    label = w > 0.95 ? "this is a bad idea" : w > 0.9 ? "risky" : "usually safer";
  }
  std::string detail;
  if (automatic && reserve != 0)
    detail = fmt::format("auto threshold: ({} context \u2212 {} reserve) \u2192 {}%", thousands(*context), reserve, percent);
  else if (w < 1 && !reserve_out)
    detail = fmt::format("threshold {}% (set max output to assess)", percent);
  else
    detail = fmt::format("threshold {}%", percent);
  const bool risky = label == "risky" || label == "this is a bad idea";
  return Annotation{std::string(kIndent, ' ') + "compaction triggers at ~" + thousands(trigger) + " tokens (" + detail +
                        ") \u2014 " + label,
                    risky ? Annotation::Kind::compaction_risky : Annotation::Kind::compaction};
}

}  // namespace ow::cli::configurator
