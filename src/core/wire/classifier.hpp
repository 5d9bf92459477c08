// The permission classifier's verdict vocabulary: the outcome, the two assessments it is
// derived from, and the validated explanation text.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

enum class ClassifierOutcome { allow, unsure, deny };
OW_RL_DECLARE(ClassifierOutcome);

// Declaration order is the rank used by derive_classifier_outcome.
enum class ClassifierRiskLevel { low, medium, high, critical };
OW_RL_DECLARE(ClassifierRiskLevel);

// "unknown" is an ordinary value (the lowest), not a failed read.
enum class ClassifierPermissivenessLevel { unknown, low, medium, high };
OW_RL_DECLARE(ClassifierPermissivenessLevel);

// Risk rank minus the permissiveness credit (0, 0, 1, 2): <= 0 allow, 1 unsure, >= 2 deny.
ClassifierOutcome derive_classifier_outcome(ClassifierRiskLevel risk, ClassifierPermissivenessLevel permissiveness);

struct ClassifierExplanationError {
  std::string_view display() const { return "classifier explanation must not be empty"; }
};

// Whitespace-normalised, non-empty, at most kMaxLen Unicode scalar values. Reading a stored
// value runs the same normalisation again.
class ClassifierExplanation {
 public:
  static constexpr std::size_t kMaxLen = 300;
  ClassifierExplanation() = default;
  static std::expected<ClassifierExplanation, ClassifierExplanationError> make(std::string_view text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const ClassifierExplanation&, const ClassifierExplanation&) = default;

 private:
  explicit ClassifierExplanation(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
OW_RL_DECLARE(ClassifierExplanation);

// Field codecs for optional levels that must never fail on a value this build does not know:
// null and unknown strings read as absent; other JSON types fail with
// "expected a string or null for classifier level, got <compact JSON>".
const rl::TypeOps& lenient_risk_level();
const rl::TypeOps& lenient_permissiveness_level();

}  // namespace ow::core
