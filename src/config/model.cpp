#include "config/model.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace ow::config {

ModelVariant model_variant_from_string(std::string_view text) {
  if (text == "claude") return ModelVariant::claude;
  if (text == "openai") return ModelVariant::openai;
  if (text == "gemini") return ModelVariant::gemini;
  return ModelVariant::other;
}

std::string_view as_str(ModelVariant v) {
  switch (v) {
    case ModelVariant::claude: return "claude";
    case ModelVariant::openai: return "openai";
    case ModelVariant::gemini: return "gemini";
    case ModelVariant::other: return "other";
  }
  return "other";
}

std::string_view as_str(ModelClass c) {
  switch (c) {
    case ModelClass::full: return "full";
    case ModelClass::mini: return "mini";
    case ModelClass::nano: return "nano";
  }
  return "full";
}

std::string ModelInheritanceTargetError::display() const {
  switch (kind) {
    case Kind::empty: return "model inheritance target must not be empty";
    case Kind::whitespace_only: return "model inheritance target must not be whitespace-only";
    case Kind::contains_nul: return "model inheritance target must not contain NUL bytes";
    case Kind::too_long:
      return "model inheritance target must not exceed 256 UTF-8 bytes (got " + std::to_string(length) + ")";
  }
  return {};
}

std::expected<ModelInheritanceTargetV1, ModelInheritanceTargetError> ModelInheritanceTargetV1::make(std::string text) {
  using K = ModelInheritanceTargetError::Kind;
  if (text.empty()) return std::unexpected(ModelInheritanceTargetError{K::empty});
  if (base::trim_unicode_whitespace(text).empty()) return std::unexpected(ModelInheritanceTargetError{K::whitespace_only});
  if (text.find('\0') != std::string::npos) return std::unexpected(ModelInheritanceTargetError{K::contains_nul});
  if (text.size() > kMaxBytes) return std::unexpected(ModelInheritanceTargetError{K::too_long, text.size()});
  return ModelInheritanceTargetV1(std::move(text));
}

core::ModelLocator to_model_locator(const ModelConfig& m) { return {m.provider, m.provider_name}; }

core::ResolvedSelectionV1 resolve_selection_for_model(const ModelConfig& m, std::optional<core::ReasoningEffort> effort,
                                                      core::RequestOptionAssignmentMap options) {
  return core::ResolvedSelectionV1{m.name, std::move(effort), core::EffectiveRequestOptions{std::move(options)}, m.copilot};
}

bool EffectiveModelClass::is_eligible_for(ModelClass c) const {
  if (!dynamic && c == class_) return true;
  return std::ranges::find(eligible, c) != eligible.end();
}

OutputTokenDefaults output_token_defaults_for_context_window(std::optional<std::uint32_t> context_window) {
  const std::uint32_t w = context_window.value_or(0);
  std::uint32_t cap = 65536;
  std::uint32_t reserve = 81920;
  if (w >= 1 && w <= 204800) {
    cap = 32768;
    reserve = 40960;
  } else if (w > 204800 && w <= 256000) {
    cap = 49152;
    reserve = 57344;
  } else if (w > 256000 && w <= 409600) {
    reserve = 75776;
  }
  return {w == 0 ? cap : std::min(cap, w / 2), reserve};
}

}  // namespace ow::config
