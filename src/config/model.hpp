// Model entries: the authored override of the `models` map, the resolved ModelConfig every
// provider request carries, and the small operations on them (variants, classes, inheritance
// targets, output-token defaults, resolved selections).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "config/reasoning.hpp"
#include "core/inference/reasoning_effort.hpp"
#include "core/options/copilot_selection.hpp"
#include "core/options/request_option_assignments.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/tool/tool_loading.hpp"
#include "core/wire/permission_monitor.hpp"

namespace ow::config {

enum class ModelVariant : std::uint8_t { claude, openai, gemini, other };
OW_RL_DECLARE(ModelVariant);
// Lenient: claude, openai and gemini by exact match; everything else (other included) is other.
ModelVariant model_variant_from_string(std::string_view text);
std::string_view as_str(ModelVariant v);

enum class ModelClass : std::uint8_t { full, mini, nano };
OW_RL_DECLARE(ModelClass);
std::string_view as_str(ModelClass c);

// Reading is lenient: "native" is native, any other string is local.
enum class CompactionStrategy : std::uint8_t { local, native };
OW_RL_DECLARE(CompactionStrategy);

struct ModelInheritanceTargetError {
  enum class Kind : std::uint8_t { empty, whitespace_only, contains_nul, too_long };
  Kind kind = Kind::empty;
  std::size_t length = 0;   // too_long
  std::string display() const;
  friend bool operator==(const ModelInheritanceTargetError&, const ModelInheritanceTargetError&) = default;
};

// The exact effective key of a parent model, kept as written (not trimmed).
class ModelInheritanceTargetV1 {
 public:
  static constexpr std::size_t kMaxBytes = 256;
  ModelInheritanceTargetV1() = default;   // only as a target of reading
  static std::expected<ModelInheritanceTargetV1, ModelInheritanceTargetError> make(std::string text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const ModelInheritanceTargetV1&, const ModelInheritanceTargetV1&) = default;

 private:
  explicit ModelInheritanceTargetV1(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
OW_RL_DECLARE(ModelInheritanceTargetV1);

// One `models` entry: a partial override of a catalog or discovered model, or a new model.
struct AuthoredModelOverride {
  std::optional<bool> enabled;
  std::optional<std::string> provider_name;
  std::optional<ModelVariant> variant;
  std::optional<ModelClass> class_;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_output_tokens_per_turn;
  std::vector<std::string> stop_sequences;
  std::optional<std::string> provider;
  std::optional<AuthoredReasoningFragment> reasoning;
  std::optional<std::string> edit_format;
  std::optional<std::uint32_t> context_window;
  std::optional<float> compaction_threshold;
  std::optional<CompactionStrategy> compaction_strategy;
  std::optional<core::ToolLoading> tool_loading;
  std::optional<bool> supports_vision;
  std::optional<bool> forced_tool_choice_supported;
  std::optional<std::uint32_t> max_tool_batch_size;
  core::RequestOptionAssignmentMap request_option_defaults;
  std::optional<ModelInheritanceTargetV1> inherits;
  std::optional<std::uint32_t> cache_warming_interval_secs;
  std::optional<bool> flaky_model_containment;
  friend bool operator==(const AuthoredModelOverride&, const AuthoredModelOverride&) = default;
};
OW_RL_DECLARE(AuthoredModelOverride);

// The resolved model. Its written form is also the daemon's fingerprint of a model's settings.
struct ModelConfig {
  std::string name;
  std::string provider_name;
  ModelVariant variant = ModelVariant::other;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_output_tokens_per_turn;
  std::vector<std::string> stop_sequences;
  std::string provider;
  std::optional<std::string> tool_name_prefix;
  std::optional<ModelReasoningCapability> reasoning;
  std::optional<std::string> edit_format;
  std::optional<std::uint32_t> context_window;
  std::optional<float> compaction_threshold;
  CompactionStrategy compaction_strategy = CompactionStrategy::local;
  core::ToolLoading tool_loading = core::ToolLoading::Eager;
  bool supports_vision = false;
  bool forced_tool_choice_supported = true;
  std::uint32_t max_tool_batch_size = 8;
  core::RequestOptionAssignmentMap request_option_defaults;
  std::optional<std::string> inherits;
  bool flaky_model_containment = false;
  std::optional<core::CopilotSelectionV1> copilot;
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};
OW_RL_DECLARE(ModelConfig);

core::ModelLocator to_model_locator(const ModelConfig& m);
core::ResolvedSelectionV1 resolve_selection_for_model(const ModelConfig& m, std::optional<core::ReasoningEffort> effort,
                                                      core::RequestOptionAssignmentMap options);

// A model's resolved cache warming: disabled, or every `interval_secs` seconds.
struct CacheWarmingInterval {
  std::optional<std::uint32_t> interval;
  static CacheWarmingInterval disabled() { return {}; }
  static CacheWarmingInterval every(std::uint32_t secs) { return {secs}; }
  bool is_enabled() const { return interval.has_value(); }
  std::optional<std::uint32_t> interval_secs() const { return interval; }
  friend bool operator==(const CacheWarmingInterval&, const CacheWarmingInterval&) = default;
};

// The class facts of one resolved model.
struct EffectiveModelClass {
  ModelClass class_ = ModelClass::full;
  std::vector<ModelClass> eligible;   // further classes the model may be chosen for
  bool built_in = false;              // a catalog model
  bool dynamic = false;               // discovered at run time; out of automatic class selection
  bool is_eligible_for(ModelClass c) const;
  friend bool operator==(const EffectiveModelClass&, const EffectiveModelClass&) = default;
};

struct OutputTokenDefaults {
  std::uint32_t max_output_tokens = 0;
  std::uint32_t compaction_reserve_tokens = 0;
  friend bool operator==(const OutputTokenDefaults&, const OutputTokenDefaults&) = default;
};
OutputTokenDefaults output_token_defaults_for_context_window(std::optional<std::uint32_t> context_window);

}  // namespace ow::config
