// Structured decisions: a request of named questions (predicate, choice or score) validated
// at construction, and the response assembled from a backend's raw answers with checked,
// renormalised distributions. Plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace ow::core {

inline constexpr std::size_t kDecisionNameMaxBytes = 64;
inline constexpr std::size_t kMaxDecisionQuestions = 16;
inline constexpr std::size_t kMaxChoiceOptions = 32;
inline constexpr std::size_t kMaxScoreLevels = 32;

struct DecisionValidationError {
  enum class Kind {
    InvalidName, EmptyInput, NoQuestions, TooManyQuestions, DuplicateQuestionName, EmptyField, TooFewOptions,
    TooManyOptions, DuplicateOptionName, TooFewLevels, TooManyLevels, DuplicateLevelName, NonFiniteLevelValue,
    LevelValuesNotIncreasing, UnknownQuestion, DuplicateAnswer, MissingAnswer, UnsupportedAnswerKind,
    UnofferedSelection, NonFiniteProbability, ProbabilityOutOfRange, IncompleteDistribution,
    DistributionSumOutOfTolerance, RepeatedDistributionEntry
  };
  Kind kind = Kind::EmptyInput;
  std::string text;        // the name, field label, question name or probability label
  std::size_t max = 0;
  double previous = 0, current = 0;   // LevelValuesNotIncreasing
  double value = 0;                   // ProbabilityOutOfRange, or the sum
  std::optional<double> tolerance;    // DistributionSumOutOfTolerance
  std::string expected, actual;       // UnsupportedAnswerKind
  std::string selected;               // UnofferedSelection; the entry of RepeatedDistributionEntry
  std::vector<std::string> missing, unexpected;
  std::string display() const;
  friend bool operator==(const DecisionValidationError&, const DecisionValidationError&) = default;
};

bool is_valid_decision_name(std::string_view text);

class DecisionName {
 public:
  static std::expected<DecisionName, DecisionValidationError> make(std::string text);
  const std::string& as_str() const { return text_; }
  operator std::string_view() const { return text_; }   // NOLINT: a name is its text
  friend bool operator==(const DecisionName&, const DecisionName&) = default;

 private:
  explicit DecisionName(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// Plain text, or material in another form that passes validation and has no text.
struct DecisionInputV1 {
  struct Other {
    boost::json::value value;
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<std::string, Other> v;
  std::optional<std::string_view> as_text() const;
  friend bool operator==(const DecisionInputV1&, const DecisionInputV1&) = default;
};

struct ChoiceOptionV1 {
  std::string name;
  std::string description;
  friend bool operator==(const ChoiceOptionV1&, const ChoiceOptionV1&) = default;
};

struct ScoreLevelV1 {
  std::string name;
  std::string description;
  double value = 0;
  friend bool operator==(const ScoreLevelV1&, const ScoreLevelV1&) = default;
};

// A kind this version does not know: its text and the other members, insertion-ordered.
struct UnknownDecisionKind {
  std::string kind;
  boost::json::object fields;
  friend bool operator==(const UnknownDecisionKind&, const UnknownDecisionKind&) = default;
};

struct DecisionQuestionKindV1 {
  struct Predicate {
    std::string condition;
    friend bool operator==(const Predicate&, const Predicate&) = default;
  };
  struct Choice {
    std::string prompt;
    std::vector<ChoiceOptionV1> options;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Score {
    std::string prompt;
    std::vector<ScoreLevelV1> levels;
    friend bool operator==(const Score&, const Score&) = default;
  };
  std::variant<Predicate, Choice, Score, UnknownDecisionKind> v;
  std::string_view as_str() const;
  boost::json::value to_wire_value() const;
  friend bool operator==(const DecisionQuestionKindV1&, const DecisionQuestionKindV1&) = default;
};

struct DecisionQuestionV1 {
  DecisionName name;
  DecisionQuestionKindV1 kind;
  boost::json::value to_wire_value() const;
  friend bool operator==(const DecisionQuestionV1&, const DecisionQuestionV1&) = default;
};

class DecisionQuestionsV1 {
 public:
  static std::expected<DecisionQuestionsV1, DecisionValidationError> make(std::vector<DecisionQuestionV1> questions);
  const std::vector<DecisionQuestionV1>& questions() const { return questions_; }

 private:
  explicit DecisionQuestionsV1(std::vector<DecisionQuestionV1> q) : questions_(std::move(q)) {}
  std::vector<DecisionQuestionV1> questions_;
};

class DecisionRequestV1 {
 public:
  static std::expected<DecisionRequestV1, DecisionValidationError> make(DecisionInputV1 input,
                                                                       std::vector<DecisionQuestionV1> questions);
  const DecisionQuestionsV1& questions() const { return questions_; }
  const DecisionInputV1& input() const { return input_; }

 private:
  DecisionRequestV1(DecisionQuestionsV1 q, DecisionInputV1 i) : questions_(std::move(q)), input_(std::move(i)) {}
  DecisionQuestionsV1 questions_;
  DecisionInputV1 input_;
};

// ---- responses ---------------------------------------------------------------------------------

struct DecisionDistributionTolerancePolicyV1 {
  struct Strict {
    friend bool operator==(const Strict&, const Strict&) = default;
  };
  struct FixedDecimal {
    std::uint8_t decimals;
    friend bool operator==(const FixedDecimal&, const FixedDecimal&) = default;
  };
  std::variant<Strict, FixedDecimal, UnknownDecisionKind> v;
  // None for an unknown kind: no sum is then accepted.
  std::optional<double> sum_tolerance_bound(std::size_t n) const;
  bool accepts_sum(std::size_t n, double sum) const;
  boost::json::value to_wire_value() const;
  friend bool operator==(const DecisionDistributionTolerancePolicyV1&, const DecisionDistributionTolerancePolicyV1&) = default;
};

// (accepts_sum, divisor): the divisor is 1 when sum - 1 == 0 (also for NaN), else the sum.
std::pair<bool, double> distribution_renormalization_divisor(DecisionDistributionTolerancePolicyV1 policy,
                                                              std::size_t n, double sum);

struct DecisionDistributionProvenanceV1 {
  std::map<std::string, double> raw_probabilities;
  double raw_sum = 0;
  DecisionDistributionTolerancePolicyV1 applied_policy;
  double applied_tolerance = 0;
  boost::json::value to_wire_value() const;
  friend bool operator==(const DecisionDistributionProvenanceV1&, const DecisionDistributionProvenanceV1&) = default;
};

struct DecisionDistributionV1 {
  std::map<std::string, double> probabilities;
  std::optional<DecisionDistributionProvenanceV1> provenance;
  boost::json::value to_wire_value() const;
  friend bool operator==(const DecisionDistributionV1&, const DecisionDistributionV1&) = default;
};

struct ScoreDistributionLevelV1 {
  std::string name;
  double value = 0;
  double probability = 0;
  friend bool operator==(const ScoreDistributionLevelV1&, const ScoreDistributionLevelV1&) = default;
};

struct ScoreDistributionV1 {
  std::vector<ScoreDistributionLevelV1> levels;
  double weighted_value = 0;
  std::optional<DecisionDistributionProvenanceV1> provenance;
  boost::json::value to_wire_value() const;
  friend bool operator==(const ScoreDistributionV1&, const ScoreDistributionV1&) = default;
};

struct DecisionAnswerV1 {
  struct Predicate {
    bool value;
    std::optional<double> probability_true;
    friend bool operator==(const Predicate&, const Predicate&) = default;
  };
  struct Choice {
    std::string selected;
    std::optional<DecisionDistributionV1> probabilities;
    std::optional<double> confidence;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Score {
    std::string selected;
    std::optional<ScoreDistributionV1> distribution;
    std::optional<double> confidence;
    friend bool operator==(const Score&, const Score&) = default;
  };
  struct Refusal {
    std::string reason;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  std::variant<Predicate, Choice, Score, Refusal, UnknownDecisionKind> v;
  std::string_view as_str() const;
  boost::json::value to_wire_value() const;
  friend bool operator==(const DecisionAnswerV1&, const DecisionAnswerV1&) = default;
};

struct NamedDecisionAnswerV1 {
  DecisionName name;
  DecisionAnswerV1 answer;
  boost::json::value to_wire_value() const;
  friend bool operator==(const NamedDecisionAnswerV1&, const NamedDecisionAnswerV1&) = default;
};

struct DecisionBackendIdentityV1 {
  std::string instance;
  std::string provider;
  std::string model;
  std::optional<std::string> request_id;
  boost::json::value to_wire_value() const;
  friend bool operator==(const DecisionBackendIdentityV1&, const DecisionBackendIdentityV1&) = default;
};

// The class of a failed decision call; an unknown code keeps its text.
struct DecisionErrorCodeV1 {
  enum class Known {
    invalid_input, not_configured, invalid_configuration, unsupported_capability, authentication, permission_denied,
    rate_limited, deadline_exceeded, cancelled, transport, upstream_unavailable, upstream_rejected, malformed_response,
    internal
  };
  std::variant<Known, std::string> v;
  static DecisionErrorCodeV1 from_str(std::string_view text);
  std::string_view as_str() const;
  friend bool operator==(const DecisionErrorCodeV1&, const DecisionErrorCodeV1&) = default;
};

struct DecisionResponseV1 {
  DecisionBackendIdentityV1 backend;
  std::vector<NamedDecisionAnswerV1> answers;
  std::vector<std::string> warnings;

  static std::expected<DecisionResponseV1, DecisionValidationError> build(
      const DecisionQuestionsV1& questions, DecisionBackendIdentityV1 backend, std::vector<NamedDecisionAnswerV1> answers,
      std::vector<std::string> warnings, DecisionDistributionTolerancePolicyV1 policy);
  boost::json::value to_wire_value() const;
  friend bool operator==(const DecisionResponseV1&, const DecisionResponseV1&) = default;
};

// value = probability >= 0.5 (false for NaN), with the warning that says so.
std::pair<DecisionAnswerV1, std::string> derive_predicate_answer_from_probability(std::string_view question,
                                                                                   double probability);

}  // namespace ow::core
