#include "providers/dynamic_catalog/catalog.hpp"

#include <algorithm>
#include <type_traits>

#include <utf8proc.h>

#include "base/ascii.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/ids/session_id.hpp"
#include "providers/dynamic_catalog/wire.hpp"
#include "providers/provider.hpp"

namespace ow::providers::dynamic_catalog {

namespace {

using config::DiscoveredModel;
using config::DiscoveredModelDeprecation;
using config::DiscoveredModelDetails;
using config::ModelClass;
using config::ModelConfig;
using config::ModelReasoningCapability;

// Code point by code point; text that is not UTF-8 keeps its bytes.
std::string catalog_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = base::decode_utf8_at(text, i);
    if (length == 0) length = 1;
    if (c < 0x80 || c == U'\uFFFD') {
      out.append(text.substr(i, length));
      if (length == 1 && c < 0x80) out.back() = base::ascii_lowercase(out.back());
    } else {
      base::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    i += length;
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<ModelClass> ordinary_classes() { return {ModelClass::full, ModelClass::mini}; }
std::vector<ModelClass> small_classes() { return {ModelClass::mini, ModelClass::nano}; }

// What every catalog sets the same way.
ModelConfig discovered_config(std::string_view provider, const std::string& id) {
  ModelConfig model;
  model.name = id;
  model.provider_name = id;
  model.provider = std::string(provider);
  return model;
}

config::DiscoveredProviderCatalog finish(std::string_view provider, std::vector<DiscoveredModel> models) {
  std::stable_sort(models.begin(), models.end(), [](const DiscoveredModel& a, const DiscoveredModel& b) {
    return a.config.provider_name < b.config.provider_name;
  });
  return config::DiscoveredProviderCatalog::live(std::string(provider), std::move(models));
}

template <class Document>
std::expected<Document, rl::ReadError> read_document(rl::JsonNode document) {
  if constexpr (std::is_same_v<Document, UmansDocument>)
    return read_umans_document(document);
  else
    return rl::try_from_node<Document>(document);
}

template <class Document>
std::expected<Document, core::ProviderError> decode(rl::JsonNode document, std::string_view code, std::string_view what) {
  auto decoded = read_document<Document>(document);
  if (!decoded)
    return std::unexpected(
        other_error(std::string(code), "failed to parse " + std::string(what) + " response: " + decoded.error().display()));
  return std::move(*decoded);
}

DiscoveredModel umans_model(std::string_view provider, const std::string& id, const UmansModelInfo& info) {
  const UmansCapabilities& caps = info.capabilities;
  ModelConfig model = discovered_config(provider, id);
  model.max_tokens = caps.recommended_max_tokens ? caps.recommended_max_tokens : caps.max_completion_tokens;
  model.context_window = caps.context_window;
  model.variant = config::ModelVariant::other;
  model.forced_tool_choice_supported = true;

  DiscoveredModelDetails details;
  details.display_name = info.display_name;
  details.description = info.description;
  if (const auto& vision = caps.supports_vision) {
    model.supports_vision = *vision == "true" || *vision == "via-handoff";
    if (*vision != "true" && *vision != "false") details.vision_note = *vision;
  }
  if (info.deprecation)
    details.deprecation = DiscoveredModelDeprecation{info.deprecation->sunset_date, info.deprecation->replacement};

  const UmansReasoning& reasoning = caps.reasoning;
  if (!reasoning.supported) {
    model.reasoning = ModelReasoningCapability{ModelReasoningCapability::NoReasoning{}};
  } else {
    std::vector<std::string> levels;
    for (const std::string& level : reasoning.levels)
      if (catalog_lowercase(level) != "none") levels.push_back(level);
    if (levels.empty())
      model.reasoning = ModelReasoningCapability{ModelReasoningCapability::Thinking{reasoning.can_disable}};
    else
      model.reasoning = ModelReasoningCapability{
          ModelReasoningCapability::Effort{"custom", reasoning.can_disable, std::move(levels), reasoning.default_level}};
  }

  bool small = contains(catalog_lowercase(id), "flash");
  if (!small && info.display_name) small = contains(catalog_lowercase(*info.display_name), "flash");
  if (!small && info.description) small = contains(catalog_lowercase(*info.description), "flash");
  return DiscoveredModel::make(std::move(model), small ? small_classes() : ordinary_classes(), std::move(details));
}

CatalogResult parse_umans(std::string_view provider, rl::JsonNode document) {
  auto decoded = OW_TRY(decode<UmansDocument>(document, "umans_catalog_parse", "Umans /v1/models/info"));
  std::vector<DiscoveredModel> models;
  models.reserve(decoded.size());
  for (const auto& [id, info] : decoded) models.push_back(umans_model(provider, id, info));
  const bool empty = models.empty();
  auto catalog = finish(provider, std::move(models));
  if (empty) catalog.push_warning("Umans catalog returned no models");
  return catalog;
}

CatalogResult parse_neuralwatt(std::string_view provider, rl::JsonNode document) {
  auto decoded = OW_TRY(decode<NeuralwattModelsResponse>(document, "neuralwatt_catalog_parse", "Neuralwatt /v1/models"));
  std::vector<DiscoveredModel> models;
  std::vector<std::string> warnings;
  for (const NeuralwattModel& entry : decoded.data) {
    const NeuralwattCapabilities* caps =
        entry.metadata && entry.metadata->capabilities ? &*entry.metadata->capabilities : nullptr;
    if (caps && caps->task == "decision") {
      warnings.push_back("Neuralwatt model " + core::quoted(entry.id) +
                         " is a decision model and does not serve chat completions; it was excluded");
      continue;
    }
    const NeuralwattLimits* limits = entry.metadata && entry.metadata->limits ? &*entry.metadata->limits : nullptr;
    ModelConfig model = discovered_config(provider, entry.id);
    model.max_tokens = limits ? limits->max_output_tokens : std::nullopt;
    model.context_window = limits && limits->max_context_length ? limits->max_context_length : entry.max_model_len;
    model.supports_vision = caps && caps->vision == true;
    model.variant = config::ModelVariant::other;
    model.forced_tool_choice_supported = true;
    if (caps && caps->reasoning_effort == true)
      model.reasoning = ModelReasoningCapability{
          ModelReasoningCapability::Effort{"custom", true, {"low", "medium", "high", "xhigh", "max"}, "medium"}};
    else if (caps && caps->reasoning == true)
      model.reasoning = ModelReasoningCapability{ModelReasoningCapability::Thinking{false}};
    else
      model.reasoning = ModelReasoningCapability{ModelReasoningCapability::NoReasoning{}};

    DiscoveredModelDetails details;
    if (entry.metadata) {
      details.display_name = entry.metadata->display_name;
      details.description = entry.metadata->description;
      if (entry.metadata->deprecated == true)
        details.deprecation = DiscoveredModelDeprecation{std::nullopt, entry.metadata->deprecated_message};
    }
    const bool small = catalog_lowercase(entry.id).ends_with("-fast");
    models.push_back(DiscoveredModel::make(std::move(model), small ? small_classes() : ordinary_classes(), std::move(details)));
  }
  const bool empty = models.empty();
  auto catalog = finish(provider, std::move(models));
  for (std::string& warning : warnings) catalog.push_warning(std::move(warning));
  if (empty) catalog.push_warning("Neuralwatt catalog returned no models");
  return catalog;
}

bool openrouter_blocked(const OpenRouterModel& entry, std::string_view lower_id, std::string_view lower_name) {
  std::string_view vendor = entry.id;
  vendor = vendor.substr(0, vendor.find('/'));
  if (vendor.starts_with('~')) vendor.remove_prefix(1);
  for (std::string_view blocked : {"x-ai", "xai", "grok", "spacex", "spacexai", "cursor"})
    if (base::ascii_iequal(vendor, blocked)) return true;
  return contains(lower_id, "grok") || contains(lower_name, "grok");
}

bool lists(const std::vector<std::string>& values, std::string_view wanted) {
  return std::find(values.begin(), values.end(), wanted) != values.end();
}

ModelReasoningCapability openrouter_reasoning(const OpenRouterModel& entry) {
  if (!lists(entry.supported_parameters, "reasoning_effort"))
    return {ModelReasoningCapability::Thinking{!entry.reasoning || !entry.reasoning->mandatory}};
  std::vector<std::string> levels;
  if (entry.reasoning)
    for (const std::string& effort : entry.reasoning->supported_efforts)
      if (effort != "none") levels.push_back(effort);
  // A list of nothing but "none" names no level the default could be checked against.
  const bool only_none = entry.reasoning && !entry.reasoning->supported_efforts.empty() && levels.empty();
  if (levels.empty()) levels = {"low", "medium", "high"};
  std::optional<std::string> default_level;
  if (entry.reasoning && entry.reasoning->default_effort && !only_none)
    for (const std::string& level : levels)
      if (base::ascii_iequal(level, *entry.reasoning->default_effort)) {
        default_level = entry.reasoning->default_effort;
        break;
      }
  return {ModelReasoningCapability::Effort{"custom", true, std::move(levels), std::move(default_level)}};
}

CatalogResult parse_openrouter(std::string_view provider, rl::JsonNode document) {
  auto decoded = OW_TRY(decode<OpenRouterModelsResponse>(document, "openrouter_catalog_parse", "OpenRouter /api/v1/models"));
  std::vector<DiscoveredModel> models;
  std::size_t filtered = 0, routing = 0, blocked = 0;
  for (const OpenRouterModel& entry : decoded.data) {
    const std::string lower_id = base::ascii_lowercase(entry.id);
    const std::string lower_name = base::ascii_lowercase(entry.name);
    if (openrouter_blocked(entry, lower_id, lower_name)) {
      ++blocked;
      continue;
    }
    if (lower_id.starts_with("openrouter/")) {
      ++routing;
      continue;
    }
    if (!lists(entry.supported_parameters, "tools") ||
        !(lists(entry.supported_parameters, "reasoning") || lists(entry.supported_parameters, "reasoning_effort"))) {
      ++filtered;
      continue;
    }
    ModelConfig model = discovered_config(provider, entry.id);
    model.max_tokens = entry.top_provider.max_completion_tokens;
    model.context_window = entry.context_length;
    model.supports_vision = std::any_of(entry.architecture.input_modalities.begin(), entry.architecture.input_modalities.end(),
                                        [](const std::string& modality) { return base::ascii_iequal(modality, "image"); });
    model.variant = lower_id.starts_with("anthropic/claude-") ? config::ModelVariant::claude
                    : lower_id.starts_with("openai/")         ? config::ModelVariant::openai
                    : lower_id.starts_with("google/")         ? config::ModelVariant::gemini
                                                              : config::ModelVariant::other;
    model.forced_tool_choice_supported = model.variant == config::ModelVariant::claude;
    model.reasoning = openrouter_reasoning(entry);

    DiscoveredModelDetails details;
    if (!entry.name.empty()) details.display_name = entry.name;
    details.description = entry.description;
    if (entry.expiration_date) details.deprecation = DiscoveredModelDeprecation{entry.expiration_date, std::nullopt};

    const std::string haystack = lower_id + " " + lower_name;
    bool small = false;
    for (std::string_view word : {"mini", "flash", "haiku", "nano", "fast"}) small = small || contains(haystack, word);
    models.push_back(DiscoveredModel::make(std::move(model), small ? small_classes() : ordinary_classes(), std::move(details)));
  }
  const bool empty = models.empty();
  auto catalog = finish(provider, std::move(models));
  if (filtered > 0)
    catalog.push_warning("OpenRouter excluded " + std::to_string(filtered) +
                         " catalog models that do not meet the tools and reasoning filter");
  if (routing > 0)
    catalog.push_warning("OpenRouter excluded " + std::to_string(routing) + " internal openrouter/* routing models");
  if (blocked > 0)
    catalog.push_warning("OpenRouter excluded " + std::to_string(blocked) +
                         " models from blocked vendors or names containing \"grok\"");
  if (empty) catalog.push_warning("OpenRouter catalog returned no usable models");
  return catalog;
}

template <class Parse>
CatalogResult from_value(Parse parse, std::string_view provider, const boost::json::value& document) {
  const rl::JsonTree tree = rl::tree_from_dom(document);
  return parse(provider, tree.root());
}

template <class Parse>
std::optional<config::DiscoveredProviderCatalog> from_cache(Parse parse, std::string_view provider,
                                                            const boost::json::value& cached) {
  auto catalog = from_value(parse, provider, cached);
  if (!catalog) return std::nullopt;
  return std::move(*catalog);
}

}  // namespace

CatalogResult parse_umans_catalog(std::string_view provider, rl::JsonNode document) { return parse_umans(provider, document); }
CatalogResult parse_umans_catalog(std::string_view provider, const boost::json::value& document) {
  return from_value(parse_umans, provider, document);
}
CatalogResult parse_neuralwatt_catalog(std::string_view provider, rl::JsonNode document) {
  return parse_neuralwatt(provider, document);
}
CatalogResult parse_neuralwatt_catalog(std::string_view provider, const boost::json::value& document) {
  return from_value(parse_neuralwatt, provider, document);
}
CatalogResult parse_openrouter_catalog(std::string_view provider, rl::JsonNode document) {
  return parse_openrouter(provider, document);
}
CatalogResult parse_openrouter_catalog(std::string_view provider, const boost::json::value& document) {
  return from_value(parse_openrouter, provider, document);
}

std::optional<config::DiscoveredProviderCatalog> normalize_cached_umans_catalog(std::string_view provider,
                                                                                const boost::json::value& cached) {
  return from_cache(parse_umans, provider, cached);
}
std::optional<config::DiscoveredProviderCatalog> normalize_cached_neuralwatt_catalog(std::string_view provider,
                                                                                     const boost::json::value& cached) {
  return from_cache(parse_neuralwatt, provider, cached);
}
std::optional<config::DiscoveredProviderCatalog> normalize_cached_openrouter_catalog(std::string_view provider,
                                                                                     const boost::json::value& cached) {
  return from_cache(parse_openrouter, provider, cached);
}

std::expected<DiscoveredCatalogListing, core::ProviderError> listing_of(CatalogResult parsed, rl::JsonNode document) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return DiscoveredCatalogListing{std::move(*parsed), rl::dom_from_node(document)};
}

}  // namespace ow::providers::dynamic_catalog
