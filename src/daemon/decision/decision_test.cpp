// The decision service without the network: backend selection, the systemone codec's body and its
// reading of answers, preflight and the sanitising of upstream texts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include <boost/json.hpp>

#include "daemon/decision/runtime.hpp"
#include "daemon/decision/system_one.hpp"
#include "daemon/decision/transport.hpp"

namespace ow::daemon::decision {
namespace {

namespace json = boost::json;
using core::DecisionQuestionKindV1;

config::Config with_decisions(std::optional<std::string> active, std::map<std::string, config::DecisionBackendConfig> backends) {
  config::Config c;
  c.integrations = config::IntegrationsConfig{};
  c.integrations->decisions = config::DecisionIntegrationConfig{std::move(active), std::move(backends), {}};
  return c;
}
config::DecisionBackendConfig backend(std::string type, std::optional<std::string> base_url = std::nullopt,
                                      std::optional<std::string> model = std::nullopt) {
  config::DecisionBackendConfig b;
  b.type = std::move(type);
  b.base_url = std::move(base_url);
  b.model = std::move(model);
  return b;
}

TEST(DecisionSelection, ResolvesTheActiveBackend) {
  const std::string not_implemented =
      "active decision backend \"local\" has type \"Typesafe\", which is not implemented; v1 supports `typesafe` and "
      "`systemone`";
  struct Row {
    const char* label;
    config::Config config;
    std::string want;   // "typesafe <endpoint> <model>", "systemone <endpoint> <model>", "none" or the message
    bool configured;
  };
  const std::vector<Row> rows = {
      {"no block", config::Config{}, "none", false},
      {"active absent", with_decisions(std::nullopt, {{"local", backend("typesafe")}}), "none", false},
      {"active blank", with_decisions(" \u3000", {{"local", backend("typesafe")}}), "none", false},
      {"no such entry", with_decisions("other", {{"local", backend("typesafe")}}), "none", false},
      {"trimmed name", with_decisions("  local ", {{"local", backend("typesafe", "http://ignored")}}),
       "typesafe https://typesafe.invalid/v1/systemone jev-latest", true},
      {"systemone trailing slash", with_decisions("local", {{"local", backend("systemone", "http://127.0.0.1:9/", "m")}}),
       "systemone http://127.0.0.1:9/v1/systemone m", true},
      {"systemone without model", with_decisions("local", {{"local", backend("systemone", "https://d.example")}}),
       "systemone https://d.example/v1/systemone ", true},
      {"systemone without base_url", with_decisions("local", {{"local", backend("systemone")}}),
       "active decision backend \"local\" has an unusable `base_url`: the `systemone` family requires `base_url` \u2014 "
       "set `base_url` to the origin before `/v1`; the endpoint appends `/v1/systemone`, for example "
       "`https://decisions.example.com`",
       true},
      {"type openai", with_decisions("local", {{"local", backend("openai")}}),
       "active decision backend \"local\" has type \"openai\", which is not implemented; v1 supports `typesafe` and "
       "`systemone`",
       true},
      {"type capitalised", with_decisions("local", {{"local", backend("Typesafe")}}), not_implemented, true},
  };
  for (const Row& row : rows) {
    const ActiveDecisionBackend active = resolve_active_backend(row.config, std::nullopt);
    std::string got;
    if (const auto* t = std::get_if<ActiveDecisionBackend::Typesafe>(&active.v))
      got = "typesafe " + t->settings.endpoint + " " + t->settings.model;
    else if (const auto* s = std::get_if<ActiveDecisionBackend::SystemOne>(&active.v))
      got = "systemone " + s->settings.endpoint + " " + s->settings.model;
    else if (const auto* m = std::get_if<ActiveDecisionBackend::Misconfigured>(&active.v))
      got = m->message;
    else
      got = "none";
    EXPECT_EQ(got, row.want) << row.label;
    EXPECT_EQ(decision_backend_configured(row.config), row.configured) << row.label;
  }
}

TEST(DecisionSelection, OverrideReplacesTheTypesafeEndpointAndTheInstanceIsTheEntryKey) {
  const ActiveDecisionBackend active =
      resolve_active_backend(with_decisions(" ts ", {{"ts", backend("typesafe")}}), std::string("http://x/v1/systemone"));
  const auto& t = std::get<ActiveDecisionBackend::Typesafe>(active.v);
  EXPECT_EQ(t.settings.endpoint, "http://x/v1/systemone");
  EXPECT_EQ(t.settings.instance, "ts");
  EXPECT_EQ(t.settings.key, "");
}

core::DecisionRequestV1 sample_request() {
  std::vector<core::DecisionQuestionV1> qs;
  qs.push_back({*core::DecisionName::make("q1"), {DecisionQuestionKindV1::Predicate{"the text is polite"}}});
  qs.push_back({*core::DecisionName::make("tone"),
                {DecisionQuestionKindV1::Choice{"Which tone?", {{"warm", "friendly"}, {"cold", "distant"}}}}});
  qs.push_back({*core::DecisionName::make("quality"),
                {DecisionQuestionKindV1::Score{"Rate it", {{"low", "poor  work", 1}, {"mid", "fine", 2}, {"high", "great", 3}}}}});
  return *core::DecisionRequestV1::make(core::DecisionInputV1{std::string("Hello there")}, std::move(qs));
}

TEST(SystemOneCodec, EncodesMembersInOrder) {
  auto body = system_one::encode_request(sample_request(), "m");
  ASSERT_TRUE(body);
  EXPECT_EQ(json::serialize(*body),
            R"j({"state":"Hello there","model":"m","questions":{)j"
            R"j("q1":{"type":"noul","instructions":"the text is polite","criteria":{"true":"the text is polite","false":"not (the text is polite)"}},)j"
            R"j("tone":{"type":"choice","instructions":"Which tone?","criteria":{"warm":"friendly","cold":"distant"}},)j"
            R"j("quality":{"type":"score","instructions":"Rate it","criteria":["poor  work","fine","great"]}}})j");
}

const core::DecisionDistributionTolerancePolicyV1 kFixed4{core::DecisionDistributionTolerancePolicyV1::FixedDecimal{4}};

std::expected<core::DecisionResponseV1, DecisionFailure> decode(std::string_view response_text) {
  return system_one::decode_response(sample_request(), "systemone", "local", "m", kFixed4, json::parse(response_text));
}

// A valid answer to sample_request() with `patch` applied per question: null removes the
// answer, a string replaces it with that JSON, an object sets (or, with null, removes) members.
std::string answer_with(std::string_view patch_json, std::string_view top = "") {
  json::object answers = json::parse(R"({
    "q1": {"type": "noul", "noul": 0.5},
    "tone": {"type": "choice", "choice": "warm", "probabilities": {"warm": 0.75, "cold": 0.25}},
    "quality": {"type": "score", "score": 2.5, "legend": {"0": "poor work", "1": "fine", "2": "great"},
                "probabilities": {"0": 0, "1": 0.5, "2": 0.5}}})").as_object();
  const json::value patch = json::parse(patch_json);
  for (const auto& [question, fields] : patch.as_object()) {
    if (fields.is_null()) {
      answers.erase(question);
    } else if (fields.is_string()) {
      answers[question] = json::parse(fields.as_string());
    } else {
      json::object merged = answers.contains(question) ? answers.at(question).as_object() : json::object();
      for (const auto& [k, v] : fields.as_object()) {
        if (v.is_null() && k != "confidence") merged.erase(k);
        else merged[k] = v;
      }
      answers[question] = std::move(merged);
    }
  }
  json::object root;
  if (!top.empty()) root = json::parse(top).as_object();
  root["answers"] = std::move(answers);
  return json::serialize(root);
}

TEST(SystemOneCodec, DecodesAValidAnswer) {
  auto decoded = decode(answer_with("{}", R"({"model": ""})"));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->backend.model, "m");
  EXPECT_EQ(decoded->backend.provider, "systemone");
  EXPECT_EQ(decoded->backend.instance, "local");
  const auto& predicate = std::get<core::DecisionAnswerV1::Predicate>(decoded->answers[0].answer.v);
  EXPECT_TRUE(predicate.value);
  const auto& score = std::get<core::DecisionAnswerV1::Score>(decoded->answers[2].answer.v);
  EXPECT_EQ(score.selected, "high") << "a tie of the highest probability goes to the higher level";
  ASSERT_EQ(decoded->warnings.size(), 1u) << "only the predicate's derived-value warning";

  auto echoed = decode(answer_with("{}", R"({"model": "jev-2026"})"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->backend.model, "jev-2026");
}

TEST(SystemOneCodec, ReadsAnswersRowByRow) {
  struct Row {
    const char* label;
    std::string patch;
    std::string error;   // empty: decodes
    std::size_t warnings = 1;
  };
  const std::vector<Row> rows = {
      {"predicate 0.4999", R"({"q1": {"noul": 0.4999}})", ""},
      {"predicate 1.2", R"({"q1": {"noul": 1.2}})", "noul answer for question `q1` is outside 0..=1: 1.2"},
      {"predicate as a string", R"({"q1": {"noul": "0.5"}})", "answer field `noul` is missing or not a number"},
      {"type predicate", R"({"q1": {"type": "predicate"}})",
       "answer for question `q1` has type \"predicate\"; expected \"predicate\""},
      {"type missing", R"({"tone": {"type": null}})", "answer for question `tone` has type \"<missing>\"; expected \"choice\""},
      {"legend differs by whitespace", R"({"quality": {"legend": {"0": " poor\n work ", "1": "fine", "2": "great"}}})", ""},
      // Decoding messages are sanitised, so the authored double space reads as one.
      {"legend differs by case", R"({"quality": {"legend": {"0": "Poor work", "1": "fine", "2": "great"}}})",
       "score answer for question `quality` legend index 0 says \"Poor work\" but the question offers \"poor work\""},
      // The weighted value is 2.5; 2.500001 - 2.5 is a hair above 0.000001 in binary, yet exactly
      // at the bound, which warns only beyond it.
      {"score exactly 0.000001 over", R"({"quality": {"score": 2.500001}})", ""},
      {"score exactly 0.000001 under", R"({"quality": {"score": 2.499999}})", ""},
      {"score just within", R"({"quality": {"score": 2.5000009}})", ""},
      {"score just beyond", R"({"quality": {"score": 2.5000011}})", "", 2},
      {"score just beyond, under", R"({"quality": {"score": 2.4999989}})", "", 2},
      {"score off by more", R"({"quality": {"score": 2.6}})", "", 2},
      {"confidence null", R"({"tone": {"confidence": null}})", ""},
      {"confidence as a string", R"({"tone": {"confidence": "0.5"}})", "confidence for question `tone` is not a number"},
      {"confidence above 1", R"({"tone": {"confidence": 1.5}})", "confidence for question `tone` is outside 0..=1: 1.5"},
      {"choice not a string", R"({"tone": {"choice": 3}})", "answer field `choice` is missing or not a string"},
      {"probability out of range", R"({"tone": {"probabilities": {"warm": 2, "cold": 0}}})",
       "probability for \"warm\" is outside 0..=1 or not finite: 2"},
      {"legend short", R"({"quality": {"legend": {"0": "poor work", "1": "fine"}}})",
       "score answer for question `quality` legend has 2 entries but the question offers 3 levels"},
      {"legend index missing", R"({"quality": {"legend": {"0": "poor work", "1": "fine", "3": "great"}}})",
       "score answer for question `quality` legend is missing level index 2"},
      {"answer missing", R"({"tone": null})", "no answer for question `tone`; answers present: q1, quality"},
      {"extra answer key", R"({"extra": "{\"type\": \"noul\"}"})", "response carries answers for unknown question ids: extra"},
      {"unoffered selection", R"({"tone": {"choice": "lukewarm"}})", "backend response failed contract validation: "},
  };
  for (const Row& row : rows) {
    auto decoded = decode(answer_with(row.patch));
    if (row.error.empty()) {
      ASSERT_TRUE(decoded) << row.label << ": " << decoded.error().message;
      EXPECT_EQ(decoded->warnings.size(), row.warnings) << row.label;
      continue;
    }
    ASSERT_FALSE(decoded) << row.label;
    EXPECT_EQ(decoded.error().code.as_str(), "malformed_response") << row.label;
    EXPECT_EQ(decoded.error().message.substr(0, row.error.size()), row.error) << row.label;
    EXPECT_FALSE(decoded.error().backend) << row.label;
  }
  auto warned = decode(answer_with(R"({"quality": {"score": 2.6}})"));
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->warnings.back(),
            "score for question `quality`: backend reported 2.6, but the probability-weighted value over the question's "
            "level values is 2.5");
  auto low = decode(answer_with(R"({"q1": {"noul": 0.4999}})"));
  EXPECT_FALSE(std::get<core::DecisionAnswerV1::Predicate>(low->answers[0].answer.v).value);
}

TEST(SystemOneCodec, RejectsResponsesWithoutAnswers) {
  for (const char* text : {R"({})", R"([])", R"({"answers": []})"}) {
    auto decoded = decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message, "response has no `answers` object") << text;
  }
  auto empty = decode(R"({"answers": {}})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "no answer for question `q1`; answers present: (none)");
}

TEST(DecisionTransport, PreflightFirstFailureWins) {
  std::vector<core::DecisionQuestionV1> qs;
  std::vector<core::ChoiceOptionV1> many;
  for (int i = 0; i < 33; ++i) many.push_back({"o" + std::to_string(i), "d"});
  qs.push_back({*core::DecisionName::make("wide"), {DecisionQuestionKindV1::Choice{"p", many}}});
  for (int i = 0; i < 16; ++i)
    qs.push_back({*core::DecisionName::make("p" + std::to_string(i)), {DecisionQuestionKindV1::Predicate{"c"}}});
  const DecisionBackendLimits limits{16, 32, 10, 65536};
  // 17 questions with too many options: the count check wins. The core caps options at 32, so
  // the wide question is checked against a lower limit below.
  auto seventeen = core::DecisionRequestV1::make(core::DecisionInputV1{std::string("x")}, qs);
  if (seventeen) {
    auto failed = preflight(*seventeen, limits);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "17 questions exceed the 16-question limit");
  }
  qs.erase(qs.begin());
  auto sixteen = core::DecisionRequestV1::make(core::DecisionInputV1{std::string("x")}, qs);
  ASSERT_TRUE(sixteen);
  EXPECT_TRUE(preflight(*sixteen, limits));

  auto wide = core::DecisionRequestV1::make(
      core::DecisionInputV1{std::string("x")},
      {{*core::DecisionName::make("wide"), {DecisionQuestionKindV1::Choice{"p", {{"a", "1"}, {"b", "2"}, {"c", "3"}}}}}});
  auto options = preflight(*wide, DecisionBackendLimits{16, 2, 10, 65536});
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().message, "choice question `wide` offers 3 options, above the 2-option limit");
  auto bytes = preflight(*wide, DecisionBackendLimits{16, 32, 10, 20});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code.as_str(), "unsupported_capability");
  EXPECT_EQ(bytes.error().message,
            "authored payload is " + std::to_string(authored_payload_bytes(*wide)) + " bytes, above the 20-byte limit");
}

TEST(DecisionTransport, SanitizesUpstreamTexts) {
  const std::string five_hundred_multibyte = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "\u00e9";
    return s;
  }();
  const std::string five_hundred_one(501, 'a');
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"a\n\tb   c\x01" "d  ", "a b c d"},
      {five_hundred_multibyte, five_hundred_multibyte},
      {five_hundred_one, std::string(500, 'a') + "\u2026[truncated]"},
      {std::string(500, 'a') + "   ", std::string(500, 'a')},
  };
  for (const Row& row : rows) EXPECT_EQ(sanitize_upstream_message(row.in), row.out) << row.in.substr(0, 20);
}

TEST(DecisionTransport, RetryAfterTakesDecimalSecondsOnly) {
  EXPECT_EQ(parse_retry_after_seconds("120"), 120u);
  EXPECT_EQ(parse_retry_after_seconds(" 7 "), 7u);
  EXPECT_EQ(parse_retry_after_seconds("+3"), 3u);
  EXPECT_EQ(parse_retry_after_seconds("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(parse_retry_after_seconds("-1"), std::nullopt);
  EXPECT_EQ(parse_retry_after_seconds("99999999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace ow::daemon::decision

namespace ow::daemon::decision {
namespace {

// Random JSON, biased towards the members the decoder reads, so that deep paths are reached.
json::value random_json(std::mt19937_64& rng, int depth) {
  static const std::vector<std::string> keys = {"answers", "model", "q1", "tone", "quality", "type", "noul", "choice",
                                                "score", "legend", "probabilities", "confidence", "0", "1", "2", "warm",
                                                "cold", "predicate"};
  switch (rng() % (depth > 3 ? 6 : 8)) {
    case 0: return nullptr;
    case 1: return static_cast<bool>(rng() % 2);
    case 2: return static_cast<std::int64_t>(rng() % 7) - 2;
    case 3: return std::ldexp(static_cast<double>(rng() % 2001) - 1000, -static_cast<int>(rng() % 12));
    case 4: return json::string(keys[rng() % keys.size()]);
    case 5: return json::string(std::string(rng() % 4, static_cast<char>(rng() % 128)));
    case 6: {
      json::array a;
      for (std::size_t i = rng() % 4; i > 0; --i) a.push_back(random_json(rng, depth + 1));
      return a;
    }
    default: {
      json::object o;
      for (std::size_t i = rng() % 6; i > 0; --i) o[keys[rng() % keys.size()]] = random_json(rng, depth + 1);
      return o;
    }
  }
}

// What a fuzzer would feed decode_response: any JSON gives a response or malformed_response.
TEST(SystemOneCodec, ArbitraryJsonGivesAResponseOrMalformed) {
  std::mt19937_64 rng(218);
  const json::value valid = json::parse(answer_with("{}"));
  for (int i = 0; i < 20000; ++i) {
    json::value input = random_json(rng, 0);
    if (i % 2 == 0) {   // a valid answer with one member swapped for noise
      input = valid;
      json::object& answers = input.as_object()["answers"].as_object();
      const char* question = std::array{"q1", "tone", "quality"}[rng() % 3];
      json::object& answer = answers[question].as_object();
      const char* member = std::array{"type", "noul", "choice", "score", "legend", "probabilities", "confidence"}[rng() % 7];
      answer[member] = random_json(rng, 2);
    }
    auto decoded = decode(json::serialize(input));
    if (!decoded) {
      EXPECT_EQ(decoded.error().code.as_str(), "malformed_response") << input;
    }
  }
}

}  // namespace
}  // namespace ow::daemon::decision
