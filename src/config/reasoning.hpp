// What reasoning control a model has: none, discrete effort levels, or an on/off thinking
// mode. The resolved form every model carries, and the authored fragment of a model entry that
// changes only the fields it names.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "config/error.hpp"
#include "core/catalog/catalog.hpp"

namespace ow::config {

struct ModelReasoningCapability {
  struct NoReasoning {
    friend bool operator==(const NoReasoning&, const NoReasoning&) = default;
  };
  struct Effort {
    std::string effort_set;
    bool can_disable = false;
    std::vector<std::string> levels;
    std::optional<std::string> default_level;
    friend bool operator==(const Effort&, const Effort&) = default;
  };
  struct Thinking {
    bool can_disable = false;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  std::variant<NoReasoning, Effort, Thinking> v;

  const Effort* effort() const { return std::get_if<Effort>(&v); }
  const Thinking* thinking() const { return std::get_if<Thinking>(&v); }
  bool is_no_reasoning() const { return v.index() == 0; }
  // Whether reasoning can be switched off: always for no_reasoning, else its flag.
  bool can_disable() const;
  friend bool operator==(const ModelReasoningCapability&, const ModelReasoningCapability&) = default;
};
OW_RL_DECLARE(ModelReasoningCapability);

core::WireModelReasoningCapability to_wire(const ModelReasoningCapability& c);
ModelReasoningCapability from_wire(const core::WireModelReasoningCapability& c);

// The `reasoning` key of a model entry: every field optional; absent fields keep the value of
// the model the fragment is applied to.
struct AuthoredReasoningFragment {
  struct NoReasoning {
    friend bool operator==(const NoReasoning&, const NoReasoning&) = default;
  };
  struct Effort {
    std::optional<std::string> effort_set;
    std::optional<bool> can_disable;
    std::optional<std::vector<std::string>> levels;
    std::optional<std::string> default_level;
    friend bool operator==(const Effort&, const Effort&) = default;
  };
  struct Thinking {
    std::optional<bool> can_disable;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };
  std::variant<NoReasoning, Effort, Thinking> v;

  // Merges onto `base` (absent: a model without reasoning control); problems are appended to
  // `diagnostics` at models.<model_name>.reasoning.<field> and replaced by the stated fallbacks.
  ModelReasoningCapability merge_onto(const std::optional<ModelReasoningCapability>& base, std::string_view model_name,
                                      std::vector<ConfigDiagnostic>& diagnostics) const;
  static AuthoredReasoningFragment from_capability(const ModelReasoningCapability& c);
  // True only when the fragment alone fully describes `c`.
  bool is_complete_and_matches(const ModelReasoningCapability& c) const;
  friend bool operator==(const AuthoredReasoningFragment&, const AuthoredReasoningFragment&) = default;
};
OW_RL_DECLARE(AuthoredReasoningFragment);

}  // namespace ow::config
