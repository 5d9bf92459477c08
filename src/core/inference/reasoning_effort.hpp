// The reasoning-effort label of a model selection. Provider families use their own label
// sets, so this is an open text label; only "none" and "t" (thinking) have meaning here.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

class ReasoningEffort {
 public:
  ReasoningEffort() = default;
  static ReasoningEffort low() { return ReasoningEffort("low"); }
  static ReasoningEffort medium() { return ReasoningEffort("medium"); }
  static ReasoningEffort thinking() { return ReasoningEffort("t"); }
  // JSON reading takes any string unchanged; only configuration parsing checks labels.
  static ReasoningEffort from_wire(std::string label) { return ReasoningEffort(std::move(label)); }
  // Trimmed; refuses empty labels, inner whitespace, "/", "(" and ")". The error is
  // "invalid reasoning effort " followed by the untrimmed input as a quoted literal.
  static std::expected<ReasoningEffort, std::string> from_str(std::string_view text);

  bool is_none_level() const { return label_ == "none"; }
  bool is_thinking_level() const { return label_ == "t"; }
  std::string_view as_str() const { return label_; }
  friend bool operator==(const ReasoningEffort&, const ReasoningEffort&) = default;

 private:
  explicit ReasoningEffort(std::string label) : label_(std::move(label)) {}
  std::string label_;
};
OW_RL_DECLARE(ReasoningEffort);

}  // namespace ow::core
