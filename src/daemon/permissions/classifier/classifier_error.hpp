// Why a classification produced no assessment, and the validated assessment it produces
// otherwise. The permission gate shows the display text (sanitised) and records the kind code
// when it falls back to asking the developer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/wire/classifier.hpp"

namespace ow::daemon::permissions::classifier {

struct ClassifierError {
  enum class Kind {
    ModelUnavailable,
    ProviderUnavailable,
    ProviderFailed,
    MalformedJson,
    InvalidSchema,
    UnsupportedDecision,
    UnsupportedStreamOutput,
  };
  Kind kind = Kind::ModelUnavailable;
  std::string text;                                  // every kind but ProviderFailed
  std::optional<core::ProviderError> provider_error;   // ProviderFailed only

  static ClassifierError make(Kind kind, std::string text) { return {kind, std::move(text), std::nullopt}; }
  static ClassifierError provider_failed(core::ProviderError error) {
    return {Kind::ProviderFailed, {}, std::move(error)};
  }
  std::string_view kind_code() const;
  std::string display() const;
  friend bool operator==(const ClassifierError&, const ClassifierError&) = default;
};

struct ClassifierAssessment {
  core::ClassifierExplanation explanation;
  core::ClassifierOutcome outcome = core::ClassifierOutcome::unsure;   // derived, never the model's
  core::ClassifierRiskLevel risk_level = core::ClassifierRiskLevel::low;
  core::ClassifierPermissivenessLevel user_permissiveness = core::ClassifierPermissivenessLevel::unknown;
  friend bool operator==(const ClassifierAssessment&, const ClassifierAssessment&) = default;
};

// One line of at most 200 characters: white-space runs become one space, other control
// characters vanish, a longer text ends in "...".
std::string sanitize_error_message(std::string_view text);

}  // namespace ow::daemon::permissions::classifier
