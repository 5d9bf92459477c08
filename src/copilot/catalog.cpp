#include "copilot/catalog.hpp"

#include "base/record/api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace ow::copilot {
namespace {

using config::DiscoveredModel;
using config::ModelReasoningCapability;
constexpr std::uint64_t kMaxTokenCount = std::numeric_limits<std::uint32_t>::max();

// A token count counts only inside 1..4294967295.
std::optional<std::uint32_t> usable(std::optional<std::int64_t> count) {
  if (!count || *count < 1 || static_cast<std::uint64_t>(*count) > kMaxTokenCount) return std::nullopt;
  return static_cast<std::uint32_t>(*count);
}

std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, kMaxTokenCount));
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

bool is_excluded_model_id(std::string_view id) {
  std::string lowered(id);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered.starts_with("grok-") || lowered.starts_with("xai-");
}

std::optional<std::int64_t> base_prompt_limit(const CopilotModelRecord& record) {
  if (!record.billing || !record.billing->token_prices) return std::nullopt;
  return record.billing->token_prices->max_prompt_tokens;
}

const CopilotTokenPricesLongContext* long_context_prices(const CopilotModelRecord& record) {
  if (!record.billing || !record.billing->token_prices || !record.billing->token_prices->long_context) return nullptr;
  return &*record.billing->token_prices->long_context;
}

std::optional<std::int64_t> long_context_prompt_limit(const CopilotModelRecord& record) {
  const auto* prices = long_context_prices(record);
  return prices ? prices->max_prompt_tokens : std::nullopt;
}

bool has_limits(const CopilotModelRecord& record) { return record.capabilities.limits.has_value(); }

std::optional<std::uint32_t> output_limit(const CopilotModelRecord& record) {
  return has_limits(record) ? usable(record.capabilities.limits->max_output_tokens) : std::nullopt;
}

std::uint32_t context_window_for(std::optional<std::int64_t> first, std::optional<std::int64_t> second,
                                 const CopilotModelRecord& record, std::vector<std::string>* warnings) {
  const auto output = output_limit(record);
  if (auto prompt = usable(first); prompt && output) return saturating_sum(*prompt, *output);
  if (has_limits(record))
    if (auto window = usable(record.capabilities.limits->max_context_window_tokens)) return *window;
  if (auto prompt = usable(second); prompt && output) return saturating_sum(*output, *prompt);
  if (warnings)
    warnings->push_back(fmt::format("Copilot model `{}` publishes no context window; using an estimated {} tokens", record.id,
                                    kEstimatedContextWindow));
  return kEstimatedContextWindow;
}

std::optional<std::vector<std::string>> reasoning_levels(const CopilotModelRecord& record) {
  if (!record.auto_tiers) return record.supported_reasoning_efforts;
  std::vector<std::string> levels;
  for (const CopilotAutoTier& tier : record.auto_tiers->tiers) {
    if (!tier.status.enabled || tier.status.picker_visible == false || !tier.fusion_tier) continue;
    if (std::find(levels.begin(), levels.end(), *tier.fusion_tier) == levels.end()) levels.push_back(*tier.fusion_tier);
  }
  return levels;
}

ModelReasoningCapability reasoning_of(const CopilotModelRecord& record) {
  const auto list = reasoning_levels(record);
  if (!list || list->empty()) return {ModelReasoningCapability::NoReasoning{}};
  ModelReasoningCapability::Effort effort;
  effort.effort_set = "custom";
  for (const std::string& level : *list) {
    if (level == "none")
      effort.can_disable = true;
    else
      effort.levels.push_back(level);
  }
  if (effort.levels.empty()) return {ModelReasoningCapability::NoReasoning{}};
  return {std::move(effort)};
}

void push_catalog_entry(NormalizedCatalog& out, std::string_view provider, const CopilotModelRecord& record, const std::string& id,
                        bool long_context, std::uint32_t window, const core::CopilotUpstreamModelIdV1& upstream) {
  config::ModelConfig model;
  model.name = "copilot/" + id;
  model.provider_name = id;
  model.provider = std::string(provider);
  model.reasoning = reasoning_of(record);
  model.max_tokens = output_limit(record);
  model.context_window = window;
  model.max_tool_batch_size = 8;
  model.compaction_strategy = config::CompactionStrategy::local;
  model.supports_vision = record.capabilities.supports && record.capabilities.supports->vision == true;
  model.forced_tool_choice_supported = true;
  model.flaky_model_containment = false;
  model.tool_loading = core::ToolLoading::Eager;
  model.variant = config::ModelVariant::other;
  config::DiscoveredModelDetails details;
  if (!record.name.empty()) details.display_name = record.name;
  details.vendor = record.vendor;
  out.models.push_back(DiscoveredModel::make(std::move(model), {config::ModelClass::full}, std::move(details)));
  out.bindings.push_back(CopilotModelBinding{
      id, core::CopilotModelBindingV1{upstream, long_context ? core::CopilotContextTier::LongContext : core::CopilotContextTier::Default}});
}

// The most frequent window among the other models; ties go to the smaller window.
std::optional<std::uint32_t> fallback_window(const std::vector<CopilotModelRecord>& records) {
  std::map<std::uint32_t, std::size_t> counts;
  for (const CopilotModelRecord& record : records) {
    if (record.utility == true || is_excluded_model_id(record.id) || record.id.empty() || is_blank(record.id) || record.id == "auto")
      continue;
    if (!base_prompt_limit(record) && !has_limits(record)) continue;
    ++counts[context_window_for(base_prompt_limit(record), long_context_prompt_limit(record), record, nullptr)];
  }
  std::optional<std::uint32_t> best;
  std::size_t best_count = 0;
  for (const auto& [window, count] : counts)  // ascending windows: a strictly higher count wins
    if (count > best_count) best = window, best_count = count;
  return best;
}

bool offers_long_context(const CopilotModelRecord& record) {
  if (long_context_prices(record)) return true;
  return record.supported_context_tiers &&
         std::find(record.supported_context_tiers->begin(), record.supported_context_tiers->end(), "long_context") !=
             record.supported_context_tiers->end();
}

}  // namespace

std::expected<CopilotModelRecord, std::string> decode_model_record(const boost::json::value& value) {
  auto decoded = rl::try_from_value<CopilotModelRecord>(value);
  if (!decoded) return std::unexpected(decoded.error().display());
  return std::move(*decoded);
}

core::CopilotSelectionV1 CopilotModelBinding::selection(const core::CopilotAccountLoginV1& account) const {
  core::CopilotModelBindingV1 copy = binding;
  return std::move(copy).with_account(account);
}

std::vector<DiscoveredModel> NormalizedCatalog::discovered_models_for_account(const core::CopilotAccountLoginV1& account) const {
  std::vector<DiscoveredModel> out;
  out.reserve(models.size());
  for (const DiscoveredModel& model : models) {
    DiscoveredModel copy = model;
    auto bound = std::find_if(bindings.begin(), bindings.end(),
                              [&](const CopilotModelBinding& b) { return b.provider_name == model.config.provider_name; });
    if (bound != bindings.end()) copy.config.copilot = bound->selection(account);
    out.push_back(std::move(copy));
  }
  return out;
}

NormalizedCatalog normalize_catalog(std::string_view provider, const std::vector<CopilotModelRecord>& records) {
  NormalizedCatalog out;
  std::set<std::string> ids;
  for (const CopilotModelRecord& record : records) ids.insert(record.id);
  const std::optional<std::uint32_t> fallback = fallback_window(records);
  for (const CopilotModelRecord& record : records) {
    if (record.utility == true || is_excluded_model_id(record.id)) continue;
    auto upstream = core::CopilotUpstreamModelIdV1::make(record.id);
    if (!upstream || is_blank(record.id)) {
      out.warnings.emplace_back("skipped a Copilot catalog entry with an empty model id");
      continue;
    }
    const bool is_auto = record.id == "auto";
    const auto base = base_prompt_limit(record);
    const auto long_limit = long_context_prompt_limit(record);
    std::uint32_t window = 0;
    if (!is_auto || base || long_limit || has_limits(record))
      window = context_window_for(base, long_limit, record, &out.warnings);
    else
      window = fallback ? *fallback : context_window_for(std::nullopt, std::nullopt, record, &out.warnings);
    push_catalog_entry(out, provider, record, record.id, false, window, *upstream);
    if (is_auto || !offers_long_context(record)) continue;
    const std::uint32_t long_window = context_window_for(long_limit, base, record, &out.warnings);
    const std::string alias = record.id + "-long";
    if (ids.contains(alias)) {
      out.warnings.push_back(fmt::format("Copilot model `{}` has no long-context alias: upstream id `{}` already exists", record.id, alias));
      continue;
    }
    push_catalog_entry(out, provider, record, alias, true, long_window, *upstream);
  }
  return out;
}

}  // namespace ow::copilot
