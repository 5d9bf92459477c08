// The Copilot CLI's model records and their normalisation into discovered models for the
// dynamic model catalog, each with the binding that tells a turn which upstream model and context
// tier it runs on. Pure: nothing here talks to the CLI or keeps state.
#pragma once

#include "base/record/decl.hpp"
#include "config/dynamic_catalog.hpp"
#include "core/options/copilot_selection.hpp"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::copilot {

struct CopilotModelLimits {
  std::optional<std::int64_t> max_context_window_tokens;
  std::optional<std::int64_t> max_output_tokens;
  friend bool operator==(const CopilotModelLimits&, const CopilotModelLimits&) = default;
};
OW_RL_DECLARE(CopilotModelLimits);

struct CopilotModelSupports {
  std::optional<bool> tool_calls;
  std::optional<bool> reasoning_effort;
  std::optional<bool> vision;
  friend bool operator==(const CopilotModelSupports&, const CopilotModelSupports&) = default;
};
OW_RL_DECLARE(CopilotModelSupports);

struct CopilotModelCapabilities {
  std::optional<CopilotModelLimits> limits;
  std::optional<CopilotModelSupports> supports;
  friend bool operator==(const CopilotModelCapabilities&, const CopilotModelCapabilities&) = default;
};
OW_RL_DECLARE(CopilotModelCapabilities);

struct CopilotTokenPricesLongContext {
  std::optional<std::int64_t> max_prompt_tokens;
  friend bool operator==(const CopilotTokenPricesLongContext&, const CopilotTokenPricesLongContext&) = default;
};
OW_RL_DECLARE(CopilotTokenPricesLongContext);

struct CopilotTokenPrices {
  std::optional<std::int64_t> max_prompt_tokens;
  std::optional<CopilotTokenPricesLongContext> long_context;
  friend bool operator==(const CopilotTokenPrices&, const CopilotTokenPrices&) = default;
};
OW_RL_DECLARE(CopilotTokenPrices);

struct CopilotModelBilling {
  std::optional<CopilotTokenPrices> token_prices;
  friend bool operator==(const CopilotModelBilling&, const CopilotModelBilling&) = default;
};
OW_RL_DECLARE(CopilotModelBilling);

struct CopilotModelPolicy {
  std::optional<std::string> state;
  friend bool operator==(const CopilotModelPolicy&, const CopilotModelPolicy&) = default;
};
OW_RL_DECLARE(CopilotModelPolicy);

struct CopilotAutoTierStatus {
  bool enabled = false;
  std::optional<bool> picker_visible;
  friend bool operator==(const CopilotAutoTierStatus&, const CopilotAutoTierStatus&) = default;
};
OW_RL_DECLARE(CopilotAutoTierStatus);

struct CopilotAutoTier {
  std::string id;
  std::optional<std::string> fusion_tier;
  CopilotAutoTierStatus status;
  friend bool operator==(const CopilotAutoTier&, const CopilotAutoTier&) = default;
};
OW_RL_DECLARE(CopilotAutoTier);

struct CopilotAutoTiers {
  std::string default_tier;
  std::vector<CopilotAutoTier> tiers;
  friend bool operator==(const CopilotAutoTiers&, const CopilotAutoTiers&) = default;
};
OW_RL_DECLARE(CopilotAutoTiers);

// One model of the account, as "models.list" reports it.
struct CopilotModelRecord {
  std::string id;
  std::string name;
  std::optional<CopilotModelBilling> billing;
  CopilotModelCapabilities capabilities;
  std::optional<CopilotModelPolicy> policy;
  std::optional<std::vector<std::string>> supported_context_tiers;
  std::optional<std::vector<std::string>> supported_reasoning_efforts;
  std::optional<bool> utility;
  std::optional<std::string> vendor;
  std::optional<CopilotAutoTiers> auto_tiers;
  friend bool operator==(const CopilotModelRecord&, const CopilotModelRecord&) = default;
};
OW_RL_DECLARE(CopilotModelRecord);

// The record, or the JSON reader's error text ("missing field `id`", "invalid type: ..., expected
// struct CopilotModelRecord").
std::expected<CopilotModelRecord, std::string> decode_model_record(const boost::json::value& value);

struct CopilotModelBinding {
  std::string provider_name;  // the discovered model's provider_name
  core::CopilotModelBindingV1 binding;
  core::CopilotSelectionV1 selection(const core::CopilotAccountLoginV1& account) const;
  friend bool operator==(const CopilotModelBinding&, const CopilotModelBinding&) = default;
};

struct NormalizedCatalog {
  std::vector<config::DiscoveredModel> models;  // without a Copilot selection
  std::vector<CopilotModelBinding> bindings;    // one per model, same order
  std::vector<std::string> warnings;

  // Copies of the models, each carrying the selection of `account` from its binding.
  std::vector<config::DiscoveredModel> discovered_models_for_account(const core::CopilotAccountLoginV1& account) const;
};

inline constexpr std::uint32_t kEstimatedContextWindow = 128000;

// Never fails: entries it cannot use leave with a warning, or silently for utility and
// excluded-vendor models.
NormalizedCatalog normalize_catalog(std::string_view provider, const std::vector<CopilotModelRecord>& records);

}  // namespace ow::copilot
