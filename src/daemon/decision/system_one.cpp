#include "daemon/decision/system_one.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"

namespace ow::daemon::decision::system_one {

namespace {

namespace json = boost::json;
using core::DecisionAnswerV1;
using core::DecisionQuestionKindV1;
using Known = core::DecisionErrorCodeV1::Known;

DecisionFailure response_failure(std::string_view message) {
  return DecisionFailure::of(Known::malformed_response, sanitize_upstream_message(message));
}

// A reported score may differ from the weighted value by 0.000001 or less. Both numbers carry
// binary rounding (2.500001 - 2.5 comes out a hair above 0.000001), so the bound is widened by
// a slack of rounding size, far below the decimal digits a backend writes.
bool beyond_score_tolerance(double reported, double expected) {
  constexpr double kBound = 0.000001;
  const double scale = std::max({1.0, std::abs(reported), std::abs(expected)});
  return std::abs(reported - expected) > kBound + scale * 1e-12;
}

// Levels in ascending value order; equal values keep authored order.
std::vector<core::ScoreLevelV1> ordered_levels(const DecisionQuestionKindV1::Score& score) {
  std::vector<core::ScoreLevelV1> levels = score.levels;
  std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
  return levels;
}

std::expected<double, DecisionFailure> read_probability(const json::object& answer, std::string_view field) {
  const json::value* v = answer.if_contains(field);
  if (!v || !v->is_number()) return std::unexpected(response_failure(fmt::format("answer field `{}` is missing or not a number", field)));
  const double value = v->to_number<double>();
  if (!std::isfinite(value)) return std::unexpected(response_failure(fmt::format("answer field `{}` is not finite", field)));
  return value;
}

std::expected<std::optional<double>, DecisionFailure> read_confidence(const json::object& answer, std::string_view name) {
  const json::value* v = answer.if_contains("confidence");
  if (!v || v->is_null()) return std::optional<double>();
  if (!v->is_number()) return std::unexpected(response_failure(fmt::format("confidence for question `{}` is not a number", name)));
  const double value = v->to_number<double>();
  if (!std::isfinite(value) || value < 0 || value > 1)
    return std::unexpected(response_failure(
        fmt::format("confidence for question `{}` is outside 0..=1: {}", name, core::display_number(value))));
  return std::optional<double>(value);
}

std::expected<std::map<std::string, double>, DecisionFailure> read_probabilities(const json::object& answer) {
  const json::value* v = answer.if_contains("probabilities");
  if (!v || !v->is_object()) return std::unexpected(response_failure("answer has no `probabilities` object"));
  std::map<std::string, double> out;
  for (const auto& member : v->get_object()) {
    const std::string key(member.key());
    if (!member.value().is_number())
      return std::unexpected(
          response_failure(fmt::format("probability for {} is missing or not a number", core::debug_quote(key))));
    const double p = member.value().to_number<double>();
    if (!std::isfinite(p) || p < 0 || p > 1)
      return std::unexpected(response_failure(fmt::format("probability for {} is outside 0..=1 or not finite: {}",
                                                          core::debug_quote(key), core::display_number(p))));
    out.insert_or_assign(key, p);
  }
  return out;
}

std::expected<DecisionAnswerV1, DecisionFailure> decode_score(const std::string& name,
                                                              const DecisionQuestionKindV1::Score& score,
                                                              const json::object& answer,
                                                              const core::DecisionDistributionTolerancePolicyV1& policy,
                                                              std::vector<std::string>& warnings) {
  auto reported = OW_TRY(read_probability(answer, "score"));
  auto confidence = OW_TRY(read_confidence(answer, name));
  const std::vector<core::ScoreLevelV1> levels = ordered_levels(score);
  const json::value* legend_value = answer.if_contains("legend");
  if (!legend_value || !legend_value->is_object())
    return std::unexpected(response_failure(fmt::format("score answer for question `{}` has no `legend` object", name)));
  const json::object& legend = legend_value->get_object();
  if (legend.size() != levels.size())
    return std::unexpected(response_failure(fmt::format(
        "score answer for question `{}` legend has {} entries but the question offers {} levels", name, legend.size(),
        levels.size())));
  auto probabilities = OW_TRY(read_probabilities(answer));
  if (probabilities.size() != levels.size())
    return std::unexpected(response_failure(fmt::format(
        "score answer for question `{}` has {} probabilities but the question offers {} levels", name,
        probabilities.size(), levels.size())));
  core::ScoreDistributionV1 distribution;
  double weighted = 0;
  double sum = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::string key = std::to_string(i);
    const json::value* entry = legend.if_contains(key);
    if (!entry)
      return std::unexpected(
          response_failure(fmt::format("score answer for question `{}` legend is missing level index {}", name, i)));
    if (!entry->is_string())
      return std::unexpected(
          response_failure(fmt::format("score answer for question `{}` legend index {} is not a string", name, i)));
    const std::string_view said = entry->get_string();
    if (normalize_whitespace(said) != normalize_whitespace(levels[i].description))
      return std::unexpected(response_failure(
          fmt::format("score answer for question `{}` legend index {} says {} but the question offers {}", name, i,
                      core::debug_quote(said), core::debug_quote(levels[i].description))));
    const auto p = probabilities.find(key);
    if (p == probabilities.end())
      return std::unexpected(response_failure(
          fmt::format("score answer for question `{}` probabilities are missing level index {}", name, i)));
    distribution.levels.push_back(core::ScoreDistributionLevelV1{levels[i].name, levels[i].value, p->second});
    weighted += levels[i].value * p->second;
    sum += p->second;
  }
  const auto [accepted, divisor] = core::distribution_renormalization_divisor(policy, levels.size(), sum);
  const double expected = accepted ? weighted / divisor : weighted;
  if (beyond_score_tolerance(reported, expected))
    warnings.push_back(fmt::format(
        "score for question `{}`: backend reported {}, but the probability-weighted value over the question's level "
        "values is {}",
        name, core::display_number(reported), core::display_number(expected)));
  std::size_t best = 0;
  for (std::size_t i = 1; i < distribution.levels.size(); ++i)
    if (distribution.levels[i].probability >= distribution.levels[best].probability) best = i;
  distribution.weighted_value = weighted;
  std::string selected = distribution.levels.empty() ? std::string() : distribution.levels[best].name;
  return DecisionAnswerV1{DecisionAnswerV1::Score{std::move(selected), std::move(distribution), confidence}};
}

}  // namespace

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = core::next_code_point(text, i);
    if (base::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::expected<json::value, DecisionFailure> encode_request(const core::DecisionRequestV1& request, std::string_view model) {
  json::object questions;
  for (const core::DecisionQuestionV1& question : request.questions().questions()) {
    json::object item;
    if (const auto* predicate = std::get_if<DecisionQuestionKindV1::Predicate>(&question.kind.v)) {
      item["type"] = "noul";
      item["instructions"] = predicate->condition;
      json::object criteria;
      criteria["true"] = predicate->condition;
      criteria["false"] = "not (" + predicate->condition + ")";
      item["criteria"] = std::move(criteria);
    } else if (const auto* choice = std::get_if<DecisionQuestionKindV1::Choice>(&question.kind.v)) {
      item["type"] = "choice";
      item["instructions"] = choice->prompt;
      json::object criteria;
      for (const core::ChoiceOptionV1& option : choice->options) criteria[option.name] = option.description;
      item["criteria"] = std::move(criteria);
    } else if (const auto* score = std::get_if<DecisionQuestionKindV1::Score>(&question.kind.v)) {
      item["type"] = "score";
      item["instructions"] = score->prompt;
      json::array criteria;
      for (const core::ScoreLevelV1& level : ordered_levels(*score)) criteria.emplace_back(level.description);
      item["criteria"] = std::move(criteria);
    } else {
      return std::unexpected(DecisionFailure::of(
          Known::internal, fmt::format("unsupported question kind {} reached the System One codec",
                                       core::debug_quote(question.kind.as_str()))));
    }
    questions[question.name.as_str()] = std::move(item);
  }
  json::object body;
  const std::optional<std::string_view> text = request.input().as_text();
  body["state"] = text ? json::string(*text) : json::string();
  body["model"] = model;
  body["questions"] = std::move(questions);
  return json::value(std::move(body));
}

std::expected<core::DecisionResponseV1, DecisionFailure> decode_response(
    const core::DecisionRequestV1& request, std::string_view provider, std::string_view instance,
    std::string_view configured_model, core::DecisionDistributionTolerancePolicyV1 policy, const json::value& response) {
  const json::object* root = response.if_object();
  const json::value* answers_value = root ? root->if_contains("answers") : nullptr;
  if (!answers_value || !answers_value->is_object()) return std::unexpected(response_failure("response has no `answers` object"));
  const json::object& answers = answers_value->get_object();

  core::DecisionBackendIdentityV1 backend{std::string(instance), std::string(provider), std::string(configured_model),
                                          std::nullopt};
  if (const json::value* echoed = root->if_contains("model"); echoed && echoed->is_string() && !echoed->get_string().empty())
    backend.model = std::string(echoed->get_string());

  std::vector<core::NamedDecisionAnswerV1> named;
  std::vector<std::string> warnings;
  for (const core::DecisionQuestionV1& question : request.questions().questions()) {
    const std::string& name = question.name.as_str();
    const json::value* found = answers.if_contains(name);
    if (!found) {
      std::string present;
      for (const auto& member : answers) {
        if (!present.empty()) present += ", ";
        present += std::string_view(member.key());
      }
      return std::unexpected(response_failure(fmt::format("no answer for question `{}`; answers present: {}", name,
                                                          present.empty() ? "(none)" : present)));
    }
    static const json::object kEmpty;
    const json::object& answer = found->is_object() ? found->get_object() : kEmpty;
    const json::value* type_value = answer.if_contains("type");
    const std::string type = type_value && type_value->is_string() ? std::string(type_value->get_string()) : "<missing>";
    const std::string_view wire = std::holds_alternative<DecisionQuestionKindV1::Predicate>(question.kind.v) ? "noul"
                                  : std::holds_alternative<DecisionQuestionKindV1::Choice>(question.kind.v)  ? "choice"
                                  : std::holds_alternative<DecisionQuestionKindV1::Score>(question.kind.v)   ? "score"
                                                                                                             : "";
    if (wire.empty() || type != wire)
      return std::unexpected(response_failure(fmt::format("answer for question `{}` has type {}; expected {}", name,
                                                          core::debug_quote(type),
                                                          core::debug_quote(question.kind.as_str()))));
    if (std::holds_alternative<DecisionQuestionKindV1::Predicate>(question.kind.v)) {
      auto p = OW_TRY(read_probability(answer, "noul"));
      if (p < 0 || p > 1)
        return std::unexpected(response_failure(
            fmt::format("noul answer for question `{}` is outside 0..=1: {}", name, core::display_number(p))));
      auto [derived, warning] = core::derive_predicate_answer_from_probability(name, p);
      warnings.push_back(std::move(warning));
      named.push_back(core::NamedDecisionAnswerV1{question.name, std::move(derived)});
    } else if (std::holds_alternative<DecisionQuestionKindV1::Choice>(question.kind.v)) {
      const json::value* chosen = answer.if_contains("choice");
      if (!chosen || !chosen->is_string())
        return std::unexpected(response_failure("answer field `choice` is missing or not a string"));
      auto probabilities = OW_TRY(read_probabilities(answer));
      auto confidence = OW_TRY(read_confidence(answer, name));
      named.push_back(core::NamedDecisionAnswerV1{
          question.name, DecisionAnswerV1{DecisionAnswerV1::Choice{
                             std::string(chosen->get_string()),
                             core::DecisionDistributionV1{std::move(probabilities), std::nullopt}, confidence}}});
    } else {
      auto scored = OW_TRY(decode_score(name, std::get<DecisionQuestionKindV1::Score>(question.kind.v), answer, policy, warnings));
      named.push_back(core::NamedDecisionAnswerV1{question.name, std::move(scored)});
    }
  }
  std::string unknown;
  for (const auto& member : answers) {
    const std::string_view key = member.key();
    const auto& qs = request.questions().questions();
    if (std::any_of(qs.begin(), qs.end(), [&](const auto& q) { return q.name.as_str() == key; })) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += key;
  }
  if (!unknown.empty())
    return std::unexpected(response_failure("response carries answers for unknown question ids: " + unknown));

  auto built = core::DecisionResponseV1::build(request.questions(), std::move(backend), std::move(named),
                                               std::move(warnings), std::move(policy));
  if (!built) return std::unexpected(response_failure("backend response failed contract validation: " + built.error().display()));
  return std::move(*built);
}

}  // namespace ow::daemon::decision::system_one
