#include "base/record/define.hpp"
#include "copilot/catalog.hpp"

namespace ow::copilot {

OW_RL_DEFINE(CopilotModelLimits,
  record<CopilotModelLimits>("CopilotModelLimits",
    field<&CopilotModelLimits::max_context_window_tokens>("max_context_window_tokens"),
    field<&CopilotModelLimits::max_output_tokens>("max_output_tokens")))

OW_RL_DEFINE(CopilotModelSupports,
  record<CopilotModelSupports>("CopilotModelSupports",
    field<&CopilotModelSupports::tool_calls>("toolCalls"),
    field<&CopilotModelSupports::reasoning_effort>("reasoningEffort"),
    field<&CopilotModelSupports::vision>("vision")))

OW_RL_DEFINE(CopilotModelCapabilities,
  record<CopilotModelCapabilities>("CopilotModelCapabilities",
    field<&CopilotModelCapabilities::limits>("limits"),
    field<&CopilotModelCapabilities::supports>("supports")))

OW_RL_DEFINE(CopilotTokenPricesLongContext,
  record<CopilotTokenPricesLongContext>("CopilotTokenPricesLongContext",
    field<&CopilotTokenPricesLongContext::max_prompt_tokens>("maxPromptTokens")))

OW_RL_DEFINE(CopilotTokenPrices,
  record<CopilotTokenPrices>("CopilotTokenPrices",
    field<&CopilotTokenPrices::max_prompt_tokens>("maxPromptTokens"),
    field<&CopilotTokenPrices::long_context>("longContext")))

OW_RL_DEFINE(CopilotModelBilling,
  record<CopilotModelBilling>("CopilotModelBilling", field<&CopilotModelBilling::token_prices>("tokenPrices")))

OW_RL_DEFINE(CopilotModelPolicy, record<CopilotModelPolicy>("CopilotModelPolicy", field<&CopilotModelPolicy::state>("state")))

OW_RL_DEFINE(CopilotAutoTierStatus,
  record<CopilotAutoTierStatus>("CopilotAutoTierStatus",
    field<&CopilotAutoTierStatus::enabled>("enabled", default_on_read),
    field<&CopilotAutoTierStatus::picker_visible>("pickerVisible")))

OW_RL_DEFINE(CopilotAutoTier,
  record<CopilotAutoTier>("CopilotAutoTier",
    field<&CopilotAutoTier::id>("id"),
    field<&CopilotAutoTier::fusion_tier>("fusionTier"),
    field<&CopilotAutoTier::status>("status", default_on_read)))

OW_RL_DEFINE(CopilotAutoTiers,
  record<CopilotAutoTiers>("CopilotAutoTiers",
    field<&CopilotAutoTiers::default_tier>("defaultTier", default_on_read),
    field<&CopilotAutoTiers::tiers>("tiers", default_on_read)))

OW_RL_DEFINE(CopilotModelRecord,
  record<CopilotModelRecord>("CopilotModelRecord",
    field<&CopilotModelRecord::id>("id"),
    field<&CopilotModelRecord::name>("name", default_on_read),
    field<&CopilotModelRecord::billing>("billing"),
    field<&CopilotModelRecord::capabilities>("capabilities", default_on_read),
    field<&CopilotModelRecord::policy>("policy"),
    field<&CopilotModelRecord::supported_context_tiers>("supportedContextTiers"),
    field<&CopilotModelRecord::supported_reasoning_efforts>("supportedReasoningEfforts"),
    field<&CopilotModelRecord::utility>("utility"),
    field<&CopilotModelRecord::vendor>("vendor"),
    field<&CopilotModelRecord::auto_tiers>("autoTiers")))

}  // namespace ow::copilot
