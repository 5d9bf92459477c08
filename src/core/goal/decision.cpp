#include "base/try.hpp"
#include "core/goal/decision.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/options/text_quote.hpp"

namespace ow::core {

namespace json = boost::json;
using Err = DecisionValidationError;
using EK = DecisionValidationError::Kind;

namespace {

Err error(EK kind, std::string text = {}) {
  Err e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

bool blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

json::value kind_object(std::string_view tag, std::string_view key, const UnknownDecisionKind& unknown) {
  json::object o = unknown.fields;
  o[key] = unknown.kind;   // replaces in place, or appends
  (void)tag;
  return o;
}

}  // namespace

std::string DecisionValidationError::display() const {
  const std::string q = debug_quote(text);
  switch (kind) {
    case EK::InvalidName: return "decision name must match [A-Za-z0-9_-] and be 1-64 bytes: " + q;
    case EK::EmptyInput: return "input text must not be empty";
    case EK::NoQuestions: return "a decision request requires at least one question";
    case EK::TooManyQuestions: return fmt::format("a decision request allows at most {} questions", max);
    case EK::DuplicateQuestionName: return "duplicate question name " + q;
    case EK::EmptyField: return "`" + text + "` must not be empty";
    case EK::TooFewOptions: return "a choice question requires at least 2 options";
    case EK::TooManyOptions: return fmt::format("a choice question allows at most {} options", max);
    case EK::DuplicateOptionName: return "duplicate option name " + q;
    case EK::TooFewLevels: return "a score question requires at least 2 levels";
    case EK::TooManyLevels: return fmt::format("a score question allows at most {} levels", max);
    case EK::DuplicateLevelName: return "duplicate level name " + q;
    case EK::NonFiniteLevelValue: return "score level values must be finite";
    case EK::LevelValuesNotIncreasing:
      return "score level values must be strictly increasing by authored order (" + display_number(previous) +
             " then " + display_number(current) + ")";
    case EK::UnknownQuestion: return "answer names an unknown question " + q;
    case EK::DuplicateAnswer: return "duplicate answer for question " + q;
    case EK::MissingAnswer: return "question " + q + " has no answer";
    case EK::UnsupportedAnswerKind:
      return "question " + q + " expected a " + expected + " answer but got " + actual +
             "; unsupported answer kinds cannot execute";
    case EK::UnofferedSelection:
      return "answer for question " + q + " selected " + debug_quote(selected) + ", which the question does not offer";
    case EK::NonFiniteProbability: return "probability for " + text + " must be finite";
    case EK::ProbabilityOutOfRange: return "probability " + display_number(value) + " for " + text + " is outside 0..=1";
    case EK::IncompleteDistribution:
      return "distribution for question " + q + " is incomplete: missing " + debug_quote_list(missing) +
             ", unexpected " + debug_quote_list(unexpected);
    case EK::DistributionSumOutOfTolerance:
      return "distribution for question " + q + " sums to " + display_number(value) + ", outside the " +
             (tolerance ? display_number(*tolerance) : std::string("applied policy's")) + " tolerance";
    case EK::RepeatedDistributionEntry:
      return "distribution for question " + q + " repeats entry " + debug_quote(selected);
  }
  return {};
}

bool is_valid_decision_name(std::string_view text) {
  if (text.empty() || text.size() > kDecisionNameMaxBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::expected<DecisionName, DecisionValidationError> DecisionName::make(std::string text) {
  if (!is_valid_decision_name(text)) return std::unexpected(error(EK::InvalidName, std::move(text)));
  return DecisionName(std::move(text));
}

std::optional<std::string_view> DecisionInputV1::as_text() const {
  if (auto* s = std::get_if<std::string>(&v)) return std::string_view(*s);
  return std::nullopt;
}

std::string_view DecisionQuestionKindV1::as_str() const {
  switch (v.index()) {
    case 0: return "predicate";
    case 1: return "choice";
    case 2: return "score";
    default: return std::get<UnknownDecisionKind>(v).kind;
  }
}

json::value DecisionQuestionKindV1::to_wire_value() const {
  if (auto* p = std::get_if<Predicate>(&v)) return json::object{{"type", "predicate"}, {"condition", p->condition}};
  if (auto* c = std::get_if<Choice>(&v)) {
    json::array options;
    for (const auto& o : c->options) options.push_back(json::object{{"name", o.name}, {"description", o.description}});
    return json::object{{"type", "choice"}, {"prompt", c->prompt}, {"options", std::move(options)}};
  }
  if (auto* s = std::get_if<Score>(&v)) {
    json::array levels;
    for (const auto& l : s->levels)
      levels.push_back(json::object{{"name", l.name}, {"description", l.description}, {"value", l.value}});
    return json::object{{"type", "score"}, {"prompt", s->prompt}, {"levels", std::move(levels)}};
  }
  return kind_object("", "type", std::get<UnknownDecisionKind>(v));
}

json::value DecisionQuestionV1::to_wire_value() const {
  return json::object{{"name", name.as_str()}, {"kind", kind.to_wire_value()}};
}

namespace {

std::optional<Err> check_question(const DecisionQuestionV1& q) {
  const std::string& name = q.name.as_str();
  if (auto* p = std::get_if<DecisionQuestionKindV1::Predicate>(&q.kind.v)) {
    if (blank(p->condition)) return error(EK::EmptyField, "condition");
    return std::nullopt;
  }
  if (auto* c = std::get_if<DecisionQuestionKindV1::Choice>(&q.kind.v)) {
    if (blank(c->prompt)) return error(EK::EmptyField, "prompt");
    if (c->options.size() < 2) return error(EK::TooFewOptions);
    if (c->options.size() > kMaxChoiceOptions) {
      auto e = error(EK::TooManyOptions);
      e.max = kMaxChoiceOptions;
      return e;
    }
    for (std::size_t i = 0; i < c->options.size(); ++i) {
      const auto& o = c->options[i];
      if (blank(o.name)) return error(EK::EmptyField, "option name");
      if (blank(o.description)) return error(EK::EmptyField, "option description");
      for (std::size_t j = 0; j < i; ++j)
        if (c->options[j].name == o.name) return error(EK::DuplicateOptionName, o.name);
    }
    return std::nullopt;
  }
  if (auto* s = std::get_if<DecisionQuestionKindV1::Score>(&q.kind.v)) {
    if (blank(s->prompt)) return error(EK::EmptyField, "prompt");
    if (s->levels.size() < 2) return error(EK::TooFewLevels);
    if (s->levels.size() > kMaxScoreLevels) {
      auto e = error(EK::TooManyLevels);
      e.max = kMaxScoreLevels;
      return e;
    }
    for (std::size_t i = 0; i < s->levels.size(); ++i) {
      const auto& l = s->levels[i];
      if (blank(l.name)) return error(EK::EmptyField, "level name");
      if (blank(l.description)) return error(EK::EmptyField, "level description");
      for (std::size_t j = 0; j < i; ++j)
        if (s->levels[j].name == l.name) return error(EK::DuplicateLevelName, l.name);
      if (!std::isfinite(l.value)) return error(EK::NonFiniteLevelValue);
      if (i > 0 && !(l.value > s->levels[i - 1].value)) {
        auto e = error(EK::LevelValuesNotIncreasing);
        e.previous = s->levels[i - 1].value;
        e.current = l.value;
        return e;
      }
    }
    return std::nullopt;
  }
  auto e = error(EK::UnsupportedAnswerKind, name);
  e.expected = "a supported question kind";
  e.actual = "unknown";
  return e;
}

}  // namespace

std::expected<DecisionQuestionsV1, DecisionValidationError> DecisionQuestionsV1::make(
    std::vector<DecisionQuestionV1> questions) {
  if (questions.empty()) return std::unexpected(error(EK::NoQuestions));
  if (questions.size() > kMaxDecisionQuestions) {
    auto e = error(EK::TooManyQuestions);
    e.max = kMaxDecisionQuestions;
    return std::unexpected(e);
  }
  for (std::size_t i = 0; i < questions.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j)
      if (questions[j].name == questions[i].name)
        return std::unexpected(error(EK::DuplicateQuestionName, questions[i].name.as_str()));
    if (auto e = check_question(questions[i])) return std::unexpected(std::move(*e));
  }
  return DecisionQuestionsV1(std::move(questions));
}

std::expected<DecisionRequestV1, DecisionValidationError> DecisionRequestV1::make(
    DecisionInputV1 input, std::vector<DecisionQuestionV1> questions) {
  if (auto text = input.as_text(); text && blank(*text)) return std::unexpected(error(EK::EmptyInput));
  auto q = OW_TRY(DecisionQuestionsV1::make(std::move(questions)));
  return DecisionRequestV1(std::move(q), std::move(input));
}

// ---- responses ---------------------------------------------------------------------------------

std::optional<double> DecisionDistributionTolerancePolicyV1::sum_tolerance_bound(std::size_t n) const {
  if (std::holds_alternative<Strict>(v)) return 1e-6;
  if (auto* f = std::get_if<FixedDecimal>(&v))
    return static_cast<double>(n) * (0.5 / std::pow(10.0, f->decimals) + std::ldexp(1.0, -48));
  return std::nullopt;
}

bool DecisionDistributionTolerancePolicyV1::accepts_sum(std::size_t n, double sum) const {
  auto tolerance = sum_tolerance_bound(n);
  return tolerance && std::isfinite(sum) && sum > 0 && std::fabs(sum - 1) <= *tolerance;
}

json::value DecisionDistributionTolerancePolicyV1::to_wire_value() const {
  if (std::holds_alternative<Strict>(v)) return json::object{{"kind", "strict"}};
  if (auto* f = std::get_if<FixedDecimal>(&v)) return json::object{{"kind", "fixed_decimal"}, {"decimals", f->decimals}};
  return kind_object("", "kind", std::get<UnknownDecisionKind>(v));
}

std::pair<bool, double> distribution_renormalization_divisor(DecisionDistributionTolerancePolicyV1 policy,
                                                              std::size_t n, double sum) {
  double divisor = (sum - 1 == 0 || std::isnan(sum)) ? 1.0 : sum;
  return {policy.accepts_sum(n, sum), divisor};
}

namespace {

json::object probability_map(const std::map<std::string, double>& m) {
  json::object o;
  for (const auto& [k, p] : m) o[k] = p;
  return o;
}

}  // namespace

json::value DecisionDistributionProvenanceV1::to_wire_value() const {
  return json::object{{"raw_probabilities", probability_map(raw_probabilities)},
                      {"raw_sum", raw_sum},
                      {"applied_policy", applied_policy.to_wire_value()},
                      {"applied_tolerance", applied_tolerance}};
}

json::value DecisionDistributionV1::to_wire_value() const {
  json::object o{{"probabilities", probability_map(probabilities)}};
  if (provenance) o["provenance"] = provenance->to_wire_value();
  return o;
}

json::value ScoreDistributionV1::to_wire_value() const {
  json::array ls;
  for (const auto& l : levels) ls.push_back(json::object{{"name", l.name}, {"value", l.value}, {"probability", l.probability}});
  json::object o{{"levels", std::move(ls)}, {"weighted_value", weighted_value}};
  if (provenance) o["provenance"] = provenance->to_wire_value();
  return o;
}

std::string_view DecisionAnswerV1::as_str() const {
  switch (v.index()) {
    case 0: return "predicate";
    case 1: return "choice";
    case 2: return "score";
    case 3: return "refusal";
    default: return std::get<UnknownDecisionKind>(v).kind;
  }
}

json::value DecisionAnswerV1::to_wire_value() const {
  if (auto* p = std::get_if<Predicate>(&v)) {
    json::object o{{"type", "predicate"}, {"value", p->value}};
    if (p->probability_true) o["probability_true"] = *p->probability_true;
    return o;
  }
  if (auto* c = std::get_if<Choice>(&v)) {
    json::object o{{"type", "choice"}, {"selected", c->selected}};
    if (c->probabilities) o["probabilities"] = c->probabilities->to_wire_value();
    if (c->confidence) o["confidence"] = *c->confidence;
    return o;
  }
  if (auto* s = std::get_if<Score>(&v)) {
    json::object o{{"type", "score"}, {"selected", s->selected}};
    if (s->distribution) o["distribution"] = s->distribution->to_wire_value();
    if (s->confidence) o["confidence"] = *s->confidence;
    return o;
  }
  if (auto* r = std::get_if<Refusal>(&v)) return json::object{{"type", "refusal"}, {"reason", r->reason}};
  return kind_object("", "type", std::get<UnknownDecisionKind>(v));
}

json::value NamedDecisionAnswerV1::to_wire_value() const {
  return json::object{{"name", name.as_str()}, {"answer", answer.to_wire_value()}};
}

json::value DecisionBackendIdentityV1::to_wire_value() const {
  json::object o{{"instance", instance}, {"provider", provider}, {"model", model}};
  if (request_id) o["request_id"] = *request_id;
  return o;
}

namespace {
constexpr std::string_view kErrorCodes[] = {
    "invalid_input", "not_configured", "invalid_configuration", "unsupported_capability", "authentication",
    "permission_denied", "rate_limited", "deadline_exceeded", "cancelled", "transport", "upstream_unavailable",
    "upstream_rejected", "malformed_response", "internal"};
}

DecisionErrorCodeV1 DecisionErrorCodeV1::from_str(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kErrorCodes); ++i)
    if (text == kErrorCodes[i]) return {static_cast<Known>(i)};
  return {std::string(text)};
}

std::string_view DecisionErrorCodeV1::as_str() const {
  if (auto* k = std::get_if<Known>(&v)) return kErrorCodes[static_cast<std::size_t>(*k)];
  return std::get<std::string>(v);
}

json::value DecisionResponseV1::to_wire_value() const {
  json::array as;
  for (const auto& a : answers) as.push_back(a.to_wire_value());
  json::object o{{"backend", backend.to_wire_value()}, {"answers", std::move(as)}};
  if (!warnings.empty()) {
    json::array ws;
    for (const auto& w : warnings) ws.emplace_back(w);
    o["warnings"] = std::move(ws);
  }
  return o;
}

namespace {

std::optional<Err> check_probability(double x, std::string label) {
  if (!std::isfinite(x)) return error(EK::NonFiniteProbability, std::move(label));
  if (x < 0 || x > 1) {
    auto e = error(EK::ProbabilityOutOfRange, std::move(label));
    e.value = x;
    return e;
  }
  return std::nullopt;
}

struct CheckedDistribution {
  std::map<std::string, double> probabilities;
  DecisionDistributionProvenanceV1 provenance;
};

std::expected<CheckedDistribution, Err> check_distribution(const std::string& q, const std::vector<std::string>& expected,
                                                           const std::map<std::string, double>& raw,
                                                           const DecisionDistributionTolerancePolicyV1& policy,
                                                           std::vector<std::string>& warnings) {
  std::vector<std::string> missing, unexpected;
  for (const auto& name : expected)
    if (!raw.contains(name)) missing.push_back(name);
  for (const auto& [k, p] : raw)
    if (std::find(expected.begin(), expected.end(), k) == expected.end()) unexpected.push_back(k);
  if (!missing.empty() || !unexpected.empty()) {
    auto e = error(EK::IncompleteDistribution, q);
    e.missing = std::move(missing);
    e.unexpected = std::move(unexpected);
    return std::unexpected(e);
  }
  for (const auto& [k, p] : raw)
    if (auto e = check_probability(p, fmt::format("question `{}` option `{}`", q, k))) return std::unexpected(*e);
  double sum = 0;
  for (const auto& [k, p] : raw) sum += p;
  if (!std::isfinite(sum))
    return std::unexpected(error(EK::NonFiniteProbability, fmt::format("question `{}` distribution total", q)));
  auto tolerance = policy.sum_tolerance_bound(expected.size());
  if (!tolerance || sum <= 0 || std::fabs(sum - 1) > *tolerance) {
    auto e = error(EK::DistributionSumOutOfTolerance, q);
    e.value = sum;
    e.tolerance = tolerance;
    return std::unexpected(e);
  }
  CheckedDistribution out{raw, {raw, sum, policy, *tolerance}};
  if (sum != 1) {
    warnings.push_back(fmt::format(
        "distribution for question `{}` summed to {}, within tolerance; probabilities renormalized to sum to 1", q,
        display_number(sum)));
    for (auto& [k, p] : out.probabilities) p /= sum;
  }
  return out;
}

Err unsupported(const DecisionQuestionV1& q, const DecisionAnswerV1& a) {
  auto e = error(EK::UnsupportedAnswerKind, q.name.as_str());
  e.expected = std::string(q.kind.as_str());
  e.actual = std::string(a.as_str());
  return e;
}

std::expected<DecisionAnswerV1, Err> check_answer(const DecisionQuestionV1& question, DecisionAnswerV1 answer,
                                                  const DecisionDistributionTolerancePolicyV1& policy,
                                                  std::vector<std::string>& warnings) {
  const std::string& q = question.name.as_str();
  if (std::holds_alternative<DecisionAnswerV1::Refusal>(answer.v)) return answer;
  if (std::holds_alternative<DecisionQuestionKindV1::Predicate>(question.kind.v)) {
    auto* p = std::get_if<DecisionAnswerV1::Predicate>(&answer.v);
    if (!p) return std::unexpected(unsupported(question, answer));
    if (p->probability_true)
      if (auto e = check_probability(*p->probability_true, fmt::format("question `{}` probability_true", q)))
        return std::unexpected(*e);
    return answer;
  }
  if (auto* choice = std::get_if<DecisionQuestionKindV1::Choice>(&question.kind.v)) {
    auto* c = std::get_if<DecisionAnswerV1::Choice>(&answer.v);
    if (!c) return std::unexpected(unsupported(question, answer));
    std::vector<std::string> names;
    for (const auto& o : choice->options) names.push_back(o.name);
    if (std::find(names.begin(), names.end(), c->selected) == names.end()) {
      auto e = error(EK::UnofferedSelection, q);
      e.selected = c->selected;
      return std::unexpected(e);
    }
    if (c->confidence)
      if (auto e = check_probability(*c->confidence, fmt::format("question `{}` confidence", q))) return std::unexpected(*e);
    if (c->probabilities) {
      auto checked = OW_TRY(check_distribution(q, names, c->probabilities->probabilities, policy, warnings));
      c->probabilities = DecisionDistributionV1{std::move(checked.probabilities), std::move(checked.provenance)};
    }
    return answer;
  }
  if (auto* score = std::get_if<DecisionQuestionKindV1::Score>(&question.kind.v)) {
    auto* s = std::get_if<DecisionAnswerV1::Score>(&answer.v);
    if (!s) return std::unexpected(unsupported(question, answer));
    std::vector<std::string> names;
    for (const auto& l : score->levels) names.push_back(l.name);
    if (std::find(names.begin(), names.end(), s->selected) == names.end()) {
      auto e = error(EK::UnofferedSelection, q);
      e.selected = s->selected;
      return std::unexpected(e);
    }
    if (s->confidence)
      if (auto e = check_probability(*s->confidence, fmt::format("question `{}` confidence", q))) return std::unexpected(*e);
    if (s->distribution) {
      std::map<std::string, double> raw;
      for (const auto& l : s->distribution->levels) {
        if (raw.contains(l.name)) {
          auto e = error(EK::RepeatedDistributionEntry, q);
          e.selected = l.name;
          return std::unexpected(e);
        }
        raw[l.name] = l.probability;
      }
      auto checked = OW_TRY(check_distribution(q, names, raw, policy, warnings));
      if (!std::isfinite(s->distribution->weighted_value))
        return std::unexpected(error(EK::NonFiniteProbability, fmt::format("question `{}` weighted score", q)));
      ScoreDistributionV1 rebuilt;
      for (const auto& l : score->levels) {
        double p = checked.probabilities.at(l.name);
        rebuilt.levels.push_back({l.name, l.value, p});
        rebuilt.weighted_value += l.value * p;
      }
      std::stable_sort(rebuilt.levels.begin(), rebuilt.levels.end(),
                       [](const auto& a, const auto& b) { return a.value < b.value; });
      rebuilt.provenance = std::move(checked.provenance);
      s->distribution = std::move(rebuilt);
    }
    return answer;
  }
  return std::unexpected(unsupported(question, answer));
}

}  // namespace

std::expected<DecisionResponseV1, DecisionValidationError> DecisionResponseV1::build(
    const DecisionQuestionsV1& questions, DecisionBackendIdentityV1 backend, std::vector<NamedDecisionAnswerV1> answers,
    std::vector<std::string> warnings, DecisionDistributionTolerancePolicyV1 policy) {
  const auto& qs = questions.questions();
  std::vector<std::optional<DecisionAnswerV1>> filed(qs.size());
  for (auto& a : answers) {
    auto it = std::find_if(qs.begin(), qs.end(), [&](const DecisionQuestionV1& q) { return q.name == a.name; });
    if (it == qs.end()) return std::unexpected(error(EK::UnknownQuestion, a.name.as_str()));
    auto& slot = filed[static_cast<std::size_t>(it - qs.begin())];
    if (slot) return std::unexpected(error(EK::DuplicateAnswer, a.name.as_str()));
    slot = std::move(a.answer);
  }
  DecisionResponseV1 response{std::move(backend), {}, std::move(warnings)};
  for (std::size_t i = 0; i < qs.size(); ++i) {
    if (!filed[i]) return std::unexpected(error(EK::MissingAnswer, qs[i].name.as_str()));
    auto checked = OW_TRY(check_answer(qs[i], std::move(*filed[i]), policy, response.warnings));
    response.answers.push_back({qs[i].name, std::move(checked)});
  }
  return response;
}

std::pair<DecisionAnswerV1, std::string> derive_predicate_answer_from_probability(std::string_view question,
                                                                                   double probability) {
  constexpr double kThreshold = 0.5;
  DecisionAnswerV1 answer{DecisionAnswerV1::Predicate{probability >= kThreshold, probability}};
  return {std::move(answer),
          fmt::format("predicate answer for question `{}` derived `value` from probability {} (threshold {}); the "
                      "backend returned a probability, not a boolean",
                      question, display_number(probability), display_number(kThreshold))};
}

}  // namespace ow::core
