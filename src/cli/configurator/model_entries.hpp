// The models the edited layer makes available, as the Models pane lists them, and the edits on
// the layer's `models` map behind that pane: the catalog lookups, the enable switch, deletion,
// the names under which a leaving model is still referenced with the offer to prune those group
// members, and the store of one authored model against its catalog base.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/authored_config.hpp"
#include "config/effective_config.hpp"
#include "config/model_groups.hpp"
#include "cli/configurator/prune_review.hpp"
#include "config/preset.hpp"

namespace ow::cli::configurator {

// One model as the pane shows it.
struct ModelEntry {
  std::string name;
  std::string provider;
  std::string wire_model;
  std::string variant;
  std::string class_;        // "full", "mini", "nano", or "unknown" without metadata
  std::string source;        // "dynamic", "catalog + authored", "catalog" or "authored"
  bool enabled = true;
  bool default_ = false;
  bool authored = false;
  bool catalog = false;
  bool dynamic = false;
  std::uint8_t class_index = 0;
  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

// The effective models in order, then the layer's disabled entries in authored order.
std::vector<ModelEntry> model_list_entries(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective);

struct CatalogMatch {
  const config::CatalogProvider* provider = nullptr;
  const config::CatalogModel* model = nullptr;
};
// The first catalog provider (in catalog order) with a model whose effective name is the name,
// with that provider's "{provider}/" prefix taken off first when the name carries it.
std::optional<CatalogMatch> catalog_model_for_name(std::string_view name);
// The catalog model an authored model is compared with: the one of the provider's named preset
// whose effective name is the model's name without its "{provider}/" prefix.
const config::CatalogModel* catalog_base_for(const config::AuthoredConfig& layer, std::string_view provider,
                                             std::string_view name);

// An override says nothing when it sets no key but `enabled`.
bool is_empty_override(const config::AuthoredModelOverride& entry);
// Whether the layer authors anything about the model: always for a model outside the catalog,
// never for a discovered one.
bool has_authored_override(const config::AuthoredConfig& layer, std::string_view name, bool catalog, bool dynamic);
// A tier's authored selection or its resolved model names the model.
bool is_default_model(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective,
                      std::string_view name);
// The authored selection of a tier ("full", "mini", "nano"): its reserved group's only member.
std::optional<std::string> tier_default_selection(const config::AuthoredConfig& layer, std::string_view tier);

// The names under which a model may be referenced: its name, and its wire identifier (also
// "{provider}/{wire}") unless that identifier is another model's name.
std::set<std::string> model_reference_names(const config::AuthoredConfig& layer,
                                            const config::EffectiveConfig& effective, std::string_view name);
// Clears the legacy tier defaults naming one of the names and removes the reserved tier groups
// with a member naming one of them.
void clear_model_references(config::AuthoredConfig& layer, const std::set<std::string>& names);

// The offer of group members to prune once the model's reference names leave.
std::vector<PruneEntry> prune_entries_for_model(const config::AuthoredConfig& layer,
                                                const config::EffectiveConfig& effective, std::string_view name);

// Disabling first clears what names the model (unless it is disabled already); enabling drops
// an entry that said nothing but `enabled: false`.
void set_model_enabled(config::AuthoredConfig& layer, const config::EffectiveConfig& effective, std::string_view name,
                       bool enabled);
// Removes the entry and what names it; whether the layer had one.
bool delete_model(config::AuthoredConfig& layer, const config::EffectiveConfig& effective, std::string_view name);

// The model as the authoring form saved it.
struct AuthoredModel {
  std::string name;
  std::string provider;
  std::string wire_model;
  config::ModelClass class_ = config::ModelClass::full;
  config::ModelVariant variant = config::ModelVariant::other;
  core::ToolLoading tool_loading = core::ToolLoading::Eager;
  std::optional<std::string> edit_format;
  std::optional<bool> supports_vision;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_output_tokens_per_turn;
  std::uint32_t max_tool_batch_size = 8;
  config::ModelReasoningCapability reasoning;
  std::vector<std::string> stop_sequences;
  std::optional<float> compaction_threshold;
  std::optional<config::CompactionStrategy> compaction_strategy;
  std::optional<std::uint32_t> cache_warming_interval_secs;
  std::optional<config::ModelInheritanceTargetV1> inherits;
  core::RequestOptionAssignmentMap request_option_defaults;
};
// Writes the model's entry holding only what differs from `base` (everything without a base),
// carrying over the replaced entry's switches; an entry of a catalog model that would say
// nothing is removed instead. `kept_reasoning` is written as it stands when given.
void store_model_override(config::AuthoredConfig& layer, const AuthoredModel& model, const config::CatalogModel* base,
                          std::optional<config::AuthoredReasoningFragment> kept_reasoning);

}  // namespace ow::cli::configurator
