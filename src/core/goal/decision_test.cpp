#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "core/goal/decision.hpp"

namespace ow::core {
namespace {

using Q = DecisionQuestionKindV1;
using A = DecisionAnswerV1;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

DecisionName name(std::string n) { return *DecisionName::make(std::move(n)); }
DecisionQuestionV1 predicate(std::string n, std::string cond = "is it?") { return {name(n), {Q::Predicate{cond}}}; }
DecisionQuestionV1 choice(std::string n, std::vector<std::string> opts, std::string prompt = "pick") {
  Q::Choice c{prompt, {}};
  for (auto& o : opts) c.options.push_back({o, "desc of " + o});
  return {name(n), {c}};
}
DecisionQuestionV1 score(std::string n, std::vector<double> values) {
  Q::Score s{"rate", {}};
  for (std::size_t i = 0; i < values.size(); ++i) s.levels.push_back({"l" + std::to_string(i), "d", values[i]});
  return {name(n), {s}};
}
std::string request_error(std::vector<DecisionQuestionV1> qs, std::string input = "text") {
  auto r = DecisionRequestV1::make({input}, std::move(qs));
  return r ? "" : r.error().display();
}

TEST(DecisionName, Rules) {
  EXPECT_TRUE(DecisionName::make(std::string(64, 'a')));
  for (std::string bad : {std::string(65, 'a'), std::string(), std::string("a b"), std::string("a.b"),
                          std::string("a:b"), std::string("\xc3\xa9")})
    EXPECT_EQ(DecisionName::make(bad).error().kind, DecisionValidationError::Kind::InvalidName) << bad;
  EXPECT_EQ(DecisionName::make("a b").error().display(), "decision name must match [A-Za-z0-9_-] and be 1-64 bytes: \"a b\"");
}

TEST(DecisionRequest, Validation) {
  std::vector<DecisionQuestionV1> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back(predicate("q" + std::to_string(i)));
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  std::vector<std::string> thirty_two, thirty_three;
  for (int i = 0; i < 33; ++i) (i < 32 ? thirty_two : thirty_three).push_back("o" + std::to_string(i));
  thirty_three.insert(thirty_three.begin(), thirty_two.begin(), thirty_two.end());
  Q::Choice leading_space{"pick", {{" a", "x"}, {"a", "y"}}};
  Q::Choice dup_option{"pick", {{"a", "x"}, {"a", "y"}}};
  Q::Choice blank_desc{"pick", {{"a", " "}, {"b", "y"}}};
  Q::Score dup_level{"rate", {{"a", "x", 1}, {"a", "y", 2}}};
  Q::Score blank_level{"rate", {{"\t", "x", 1}, {"b", "y", 2}}};

  struct Case {
    std::string name;
    std::vector<DecisionQuestionV1> questions;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sixteen", sixteen, "x", ""},
      {"seventeen", seventeen, "x", "a decision request allows at most 16 questions"},
      {"none", {}, "x", "a decision request requires at least one question"},
      {"blank input first", {}, "   ", "input text must not be empty"},
      {"duplicate", {predicate("a"), predicate("a")}, "x", "duplicate question name \"a\""},
      {"case differs", {predicate("a"), predicate("A")}, "x", ""},
      {"empty condition", {predicate("a", "")}, "x", "`condition` must not be empty"},
      {"one option", {choice("c", {"a"})}, "x", "a choice question requires at least 2 options"},
      {"blank prompt first", {choice("c", {"a"}, " \n")}, "x", "`prompt` must not be empty"},
      {"32 options", {choice("c", thirty_two)}, "x", ""},
      {"33 options", {choice("c", thirty_three)}, "x", "a choice question allows at most 32 options"},
      {"leading space differs", {{name("c"), {leading_space}}}, "x", ""},
      {"duplicate option", {{name("c"), {dup_option}}}, "x", "duplicate option name \"a\""},
      {"blank description", {{name("c"), {blank_desc}}}, "x", "`option description` must not be empty"},
      {"one level", {score("s", {1})}, "x", "a score question requires at least 2 levels"},
      {"equal levels", {score("s", {1, 2, 2})}, "x",
       "score level values must be strictly increasing by authored order (2 then 2)"},
      {"falling levels", {score("s", {2, 1})}, "x",
       "score level values must be strictly increasing by authored order (2 then 1)"},
      {"half levels", {score("s", {0.5, 1.5})}, "x", ""},
      {"infinite level", {score("s", {1, kInf})}, "x", "score level values must be finite"},
      {"nan level", {score("s", {kNaN, 1})}, "x", "score level values must be finite"},
      {"duplicate level", {{name("s"), {dup_level}}}, "x", "duplicate level name \"a\""},
      {"blank level name", {{name("s"), {blank_level}}}, "x", "`level name` must not be empty"},
      {"unknown kind", {{name("u"), {UnknownDecisionKind{"rank", {}}}}}, "x",
       "question \"u\" expected a a supported question kind answer but got unknown; unsupported answer kinds cannot "
       "execute"},
      {"first faulty decides", {predicate("a", ""), choice("c", {"a"})}, "x", "`condition` must not be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_error(c.questions, c.input), c.error) << c.name;
  DecisionInputV1 other{DecisionInputV1::Other{boost::json::value(1)}};
  EXPECT_TRUE(DecisionRequestV1::make(other, {predicate("a")}));
  EXPECT_FALSE(other.as_text());
}

TEST(DecisionKinds, WireValues) {
  EXPECT_EQ(boost::json::serialize(choice("c", {"a", "b"}).kind.to_wire_value()),
            R"({"type":"choice","prompt":"pick","options":[{"name":"a","description":"desc of a"},{"name":"b","description":"desc of b"}]})");
  UnknownDecisionKind u{"rank", boost::json::object{{"x", 1}, {"type", "old"}, {"y", 2}}};
  EXPECT_EQ(boost::json::serialize(Q{u}.to_wire_value()), R"({"x":1,"type":"rank","y":2})");
  UnknownDecisionKind p{"soft", boost::json::object{{"x", 1}}};
  EXPECT_EQ(boost::json::serialize(DecisionDistributionTolerancePolicyV1{p}.to_wire_value()), R"({"x":1,"kind":"soft"})");
  EXPECT_EQ(boost::json::serialize(DecisionDistributionTolerancePolicyV1{{DecisionDistributionTolerancePolicyV1::FixedDecimal{2}}}.to_wire_value()),
            R"({"kind":"fixed_decimal","decimals":2})");
  EXPECT_EQ(Q{u}.as_str(), "rank");
}

DecisionQuestionsV1 questions(std::vector<DecisionQuestionV1> qs) { return *DecisionQuestionsV1::make(std::move(qs)); }
const DecisionDistributionTolerancePolicyV1 kStrict{DecisionDistributionTolerancePolicyV1::Strict{}};
DecisionDistributionTolerancePolicyV1 fixed(std::uint8_t d) { return {DecisionDistributionTolerancePolicyV1::FixedDecimal{d}}; }

std::expected<DecisionResponseV1, DecisionValidationError> build(const DecisionQuestionsV1& qs,
                                                                 std::vector<NamedDecisionAnswerV1> answers,
                                                                 DecisionDistributionTolerancePolicyV1 policy = kStrict) {
  return DecisionResponseV1::build(qs, {"i", "p", "m", std::nullopt}, std::move(answers), {"earlier"}, policy);
}
A choice_answer(std::string sel, std::map<std::string, double> probs) {
  return {A::Choice{sel, DecisionDistributionV1{std::move(probs), std::nullopt}, std::nullopt}};
}

TEST(DecisionResponse, AnswerMatching) {
  auto qs = questions({predicate("p"), choice("c", {"a", "b"}), score("s", {1, 2})});
  A yes{A::Predicate{true, std::nullopt}};
  A pick{A::Choice{"a", std::nullopt, 0.5}};
  A refuse{A::Refusal{"no"}};
  auto ok = build(qs, {{name("s"), refuse}, {name("c"), pick}, {name("p"), yes}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->answers[0].name.as_str(), "p");
  EXPECT_EQ(ok->answers[2].answer, refuse);
  EXPECT_EQ(ok->warnings, std::vector<std::string>{"earlier"});

  struct Case {
    std::string name;
    std::vector<NamedDecisionAnswerV1> answers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown before missing", {{name("x"), yes}}, "answer names an unknown question \"x\""},
      {"duplicate", {{name("p"), yes}, {name("p"), yes}}, "duplicate answer for question \"p\""},
      {"missing", {{name("p"), yes}, {name("c"), pick}}, "question \"s\" has no answer"},
      {"mismatch", {{name("p"), pick}, {name("c"), pick}, {name("s"), refuse}},
       "question \"p\" expected a predicate answer but got choice; unsupported answer kinds cannot execute"},
      {"unoffered", {{name("p"), yes}, {name("c"), {A::Choice{"z", std::nullopt, std::nullopt}}}, {name("s"), refuse}},
       "answer for question \"c\" selected \"z\", which the question does not offer"},
      {"prob 1.5", {{name("p"), {A::Predicate{true, 1.5}}}, {name("c"), pick}, {name("s"), refuse}},
       "probability 1.5 for question `p` probability_true is outside 0..=1"},
      {"prob nan", {{name("p"), {A::Predicate{true, kNaN}}}, {name("c"), pick}, {name("s"), refuse}},
       "probability for question `p` probability_true must be finite"},
      {"confidence", {{name("p"), yes}, {name("c"), {A::Choice{"a", std::nullopt, -0.1}}}, {name("s"), refuse}},
       "probability -0.1 for question `c` confidence is outside 0..=1"},
      {"unknown answer kind", {{name("p"), {UnknownDecisionKind{"maybe", {}}}}, {name("c"), pick}, {name("s"), refuse}},
       "question \"p\" expected a predicate answer but got maybe; unsupported answer kinds cannot execute"},
  };
  for (const auto& c : cases) {
    auto r = build(qs, c.answers);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
  EXPECT_TRUE(build(questions({predicate("p")}), {{name("p"), {A::Predicate{true, 1.0}}}}));
  EXPECT_TRUE(build(questions({predicate("p")}), {{name("p"), {A::Predicate{true, -0.0}}}}));
}

TEST(DecisionResponse, ChoiceDistributions) {
  auto qs = questions({choice("c", {"a", "b"})});
  auto exact = build(qs, {{name("c"), choice_answer("a", {{"a", 0.6}, {"b", 0.4}})}});
  ASSERT_TRUE(exact);
  const auto& dist = *std::get<A::Choice>(exact->answers[0].answer.v).probabilities;
  EXPECT_EQ(dist.probabilities.at("a"), 0.6);
  EXPECT_EQ(dist.provenance->raw_sum, 1.0);
  EXPECT_EQ(dist.provenance->applied_tolerance, 1e-6);
  EXPECT_EQ(exact->warnings.size(), 1u);

  auto low = build(qs, {{name("c"), choice_answer("a", {{"a", 0.3}, {"b", 0.3}})}});
  EXPECT_EQ(low.error().display(), "distribution for question \"c\" sums to 0.6, outside the 0.000001 tolerance");
  auto incomplete = build(qs, {{name("c"), choice_answer("a", {{"a", 0.5}, {"z", 0.5}})}});
  EXPECT_EQ(incomplete.error().display(),
            "distribution for question \"c\" is incomplete: missing [\"b\"], unexpected [\"z\"]");
  auto zeros = build(qs, {{name("c"), choice_answer("a", {{"a", 0}, {"b", 0}})}}, fixed(0));
  EXPECT_EQ(zeros.error().kind, DecisionValidationError::Kind::DistributionSumOutOfTolerance);
  auto unknown = build(qs, {{name("c"), choice_answer("a", {{"a", 0.5}, {"b", 0.5}})}},
                       {UnknownDecisionKind{"soft", {}}});
  EXPECT_EQ(unknown.error().display(), "distribution for question \"c\" sums to 1, outside the applied policy's tolerance");
  EXPECT_TRUE(build(qs, {{name("c"), {A::Choice{"a", std::nullopt, std::nullopt}}}}, {UnknownDecisionKind{"soft", {}}}));
  auto bad_entry = build(qs, {{name("c"), choice_answer("a", {{"a", 1.2}, {"b", -0.2}})}});
  EXPECT_EQ(bad_entry.error().display(), "probability 1.2 for question `c` option `a` is outside 0..=1");
}

TEST(DecisionResponse, FixedDecimalRenormalises) {
  auto qs = questions({choice("c", {"a", "b", "c"})});
  auto policy = fixed(2);
  EXPECT_NEAR(*policy.sum_tolerance_bound(3), 0.015, 1e-12);
  EXPECT_GT(*policy.sum_tolerance_bound(3), 0.015);
  auto ok = build(qs, {{name("c"), choice_answer("a", {{"a", 0.33}, {"b", 0.33}, {"c", 0.33}})}}, policy);
  ASSERT_TRUE(ok);
  const auto& d = *std::get<A::Choice>(ok->answers[0].answer.v).probabilities;
  EXPECT_NEAR(d.probabilities.at("a"), 1.0 / 3, 1e-12);
  EXPECT_EQ(d.provenance->raw_probabilities.at("a"), 0.33);
  ASSERT_EQ(ok->warnings.size(), 2u);
  EXPECT_EQ(ok->warnings[1],
            "distribution for question `c` summed to 0.99, within tolerance; probabilities renormalized to sum to 1");
  EXPECT_FALSE(build(qs, {{name("c"), choice_answer("a", {{"a", 0.32}, {"b", 0.33}, {"c", 0.33}})}}, policy));
}

TEST(DecisionResponse, ScoreRebuild) {
  auto qs = questions({score("s", {1, 2})});
  auto answer = [](std::vector<ScoreDistributionLevelV1> levels, double weighted) {
    return A{A::Score{"l0", ScoreDistributionV1{std::move(levels), weighted, std::nullopt}, std::nullopt}};
  };
  auto ok = build(qs, {{name("s"), answer({{"l1", 50, 0.25}, {"l0", 7, 0.75}}, 99)}});
  ASSERT_TRUE(ok);
  const auto& d = *std::get<A::Score>(ok->answers[0].answer.v).distribution;
  ASSERT_EQ(d.levels.size(), 2u);
  EXPECT_EQ(d.levels[0], (ScoreDistributionLevelV1{"l0", 1, 0.75}));
  EXPECT_EQ(d.weighted_value, 1.25);
  ASSERT_TRUE(d.provenance);
  auto repeated = build(qs, {{name("s"), answer({{"l0", 1, 2.0}, {"l0", 1, 0.5}}, 1)}});
  EXPECT_EQ(repeated.error().display(), "distribution for question \"s\" repeats entry \"l0\"");
  auto nan_weight = build(qs, {{name("s"), answer({{"l0", 1, 0.5}, {"l1", 2, 0.5}}, kNaN)}});
  EXPECT_EQ(nan_weight.error().display(), "probability for question `s` weighted score must be finite");
}

TEST(DecisionResponse, Helpers) {
  EXPECT_EQ(distribution_renormalization_divisor(kStrict, 2, 1.0), std::make_pair(true, 1.0));
  EXPECT_EQ(distribution_renormalization_divisor(kStrict, 2, 0.98), std::make_pair(false, 0.98));
  EXPECT_EQ(distribution_renormalization_divisor(kStrict, 2, kNaN).second, 1.0);
  auto [half, warning] = derive_predicate_answer_from_probability("p", 0.5);
  EXPECT_TRUE(std::get<A::Predicate>(half.v).value);
  EXPECT_EQ(warning,
            "predicate answer for question `p` derived `value` from probability 0.5 (threshold 0.5); the backend "
            "returned a probability, not a boolean");
  EXPECT_FALSE(std::get<A::Predicate>(derive_predicate_answer_from_probability("p", 0.4999).first.v).value);
  EXPECT_FALSE(std::get<A::Predicate>(derive_predicate_answer_from_probability("p", kNaN).first.v).value);
  EXPECT_EQ(DecisionErrorCodeV1::from_str("rate_limited").as_str(), "rate_limited");
  EXPECT_EQ(DecisionErrorCodeV1::from_str("Nope").as_str(), "Nope");
}

TEST(DecisionResponse, WireValue) {
  auto qs = questions({predicate("p")});
  auto r = DecisionResponseV1::build(qs, {"i", "p", "m", "req-1"}, {{name("p"), {A::Predicate{false, std::nullopt}}}}, {},
                                     kStrict);
  EXPECT_EQ(boost::json::serialize(r->to_wire_value()),
            R"({"backend":{"instance":"i","provider":"p","model":"m","request_id":"req-1"},"answers":[{"name":"p","answer":{"type":"predicate","value":false}}]})");
}

}  // namespace
}  // namespace ow::core
