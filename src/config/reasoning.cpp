#include "config/reasoning.hpp"

#include <algorithm>

namespace ow::config {

bool ModelReasoningCapability::can_disable() const {
  if (const auto* e = effort()) return e->can_disable;
  if (const auto* t = thinking()) return t->can_disable;
  return true;
}

core::WireModelReasoningCapability to_wire(const ModelReasoningCapability& c) {
  using W = core::WireModelReasoningCapability;
  if (const auto* e = c.effort()) return {W::Effort{e->effort_set, e->can_disable, e->levels, e->default_level}};
  if (const auto* t = c.thinking()) return {W::Thinking{t->can_disable}};
  return {W::NoReasoning{}};
}

ModelReasoningCapability from_wire(const core::WireModelReasoningCapability& c) {
  using W = core::WireModelReasoningCapability;
  using M = ModelReasoningCapability;
  if (const auto* e = std::get_if<W::Effort>(&c.v)) return {M::Effort{e->effort_set, e->can_disable, e->levels, e->default_level}};
  if (const auto* t = std::get_if<W::Thinking>(&c.v)) return {M::Thinking{t->can_disable}};
  return {M::NoReasoning{}};
}

ModelReasoningCapability AuthoredReasoningFragment::merge_onto(const std::optional<ModelReasoningCapability>& base,
                                                               std::string_view model_name,
                                                               std::vector<ConfigDiagnostic>& diagnostics) const {
  using M = ModelReasoningCapability;
  const std::string prefix = "models." + std::string(model_name) + ".reasoning.";
  const M::Effort* base_effort = base ? base->effort() : nullptr;
  const M::Thinking* base_thinking = base ? base->thinking() : nullptr;
  if (std::holds_alternative<NoReasoning>(v)) return {M::NoReasoning{}};
  if (const auto* t = std::get_if<Thinking>(&v)) {
    bool can_disable = false;
    if (t->can_disable) {
      can_disable = *t->can_disable;
    } else if (base_thinking) {
      can_disable = base_thinking->can_disable;
    } else {
      diagnostics.push_back(ConfigDiagnostic::make(prefix + "can_disable", "thinking reasoning requires can_disable"));
    }
    return {M::Thinking{can_disable}};
  }
  const auto& e = std::get<Effort>(v);
  M::Effort out;
  if (e.effort_set) {
    out.effort_set = *e.effort_set;
  } else if (base_effort) {
    out.effort_set = base_effort->effort_set;
  } else {
    diagnostics.push_back(ConfigDiagnostic::make(prefix + "effort_set", "effort reasoning requires effort_set"));
  }
  if (e.can_disable) {
    out.can_disable = *e.can_disable;
  } else if (base_effort) {
    out.can_disable = base_effort->can_disable;
  } else {
    diagnostics.push_back(ConfigDiagnostic::make(prefix + "can_disable", "effort reasoning requires can_disable"));
  }
  if (e.levels) {
    out.levels = *e.levels;
  } else if (base_effort) {
    out.levels = base_effort->levels;
  } else {
    diagnostics.push_back(ConfigDiagnostic::make(prefix + "levels", "effort reasoning requires levels"));
  }
  if (e.default_level) {
    out.default_level = e.default_level;
  } else if (base_effort) {
    out.default_level = base_effort->default_level;
  }
  if (!out.can_disable) {
    if (out.default_level == "none")
      diagnostics.push_back(ConfigDiagnostic::warning(prefix + "default_level", "a none default_level requires can_disable"));
    if (std::ranges::find(out.levels, "none") != out.levels.end())
      diagnostics.push_back(ConfigDiagnostic::warning(prefix + "levels", "a none level requires can_disable"));
  }
  return {std::move(out)};
}

AuthoredReasoningFragment AuthoredReasoningFragment::from_capability(const ModelReasoningCapability& c) {
  if (const auto* e = c.effort()) return {Effort{e->effort_set, e->can_disable, e->levels, e->default_level}};
  if (const auto* t = c.thinking()) return {Thinking{t->can_disable}};
  return {NoReasoning{}};
}

bool AuthoredReasoningFragment::is_complete_and_matches(const ModelReasoningCapability& c) const {
  if (std::holds_alternative<NoReasoning>(v)) return c.is_no_reasoning();
  if (const auto* t = std::get_if<Thinking>(&v)) return c.thinking() && t->can_disable == c.thinking()->can_disable;
  const auto& e = std::get<Effort>(v);
  const auto* ce = c.effort();
  return ce && e.effort_set == ce->effort_set && e.can_disable == ce->can_disable && e.levels == ce->levels &&
         e.default_level == ce->default_level;
}

}  // namespace ow::config
