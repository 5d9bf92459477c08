#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/options/auth_profile.hpp"
#include "core/options/copilot_selection.hpp"
#include "core/options/model_options_state.hpp"
#include "core/options/resolved_selection.hpp"

namespace ow::core::selection_test {
namespace {

BoundedRequestOptionString bounded(std::string s) { return *BoundedRequestOptionString::make(std::move(s)); }
RequestOptionKey key(std::string_view k) { return *RequestOptionKey::from_str(k); }

CopilotSelectionV1 copilot() {
  CopilotModelBindingV1 b{*CopilotUpstreamModelIdV1::make("gpt-x"), CopilotContextTier::LongContext};
  return std::move(b).with_account(*CopilotAccountLoginV1::make("octo"));
}

ResolvedSelectionV1 selection(bool effort, bool with_copilot) {
  ResolvedSelectionV1 s{"m", std::nullopt, {}, std::nullopt};
  if (effort) s.reasoning_effort = ReasoningEffort::medium();
  if (with_copilot) s.copilot = copilot();
  s.effective_options.map.insert(key("tier"), RequestOptionValue::open(bounded("fast")));   // Open survives a round trip
  return s;
}

TEST(CopilotSelection, Texts) {
  EXPECT_EQ(CopilotAccountLoginV1::make(" ")->as_str(), " ");
  EXPECT_FALSE(CopilotAccountLoginV1::make(""));
  EXPECT_FALSE(CopilotUpstreamModelIdV1::make(""));
  EXPECT_EQ(rl::to_json(copilot()),
            R"({"account_login":"octo","binding":{"upstream_model_id":"gpt-x","tier":"long_context"}})");
  auto read = [](std::string_view t) { return rl::try_from_json<CopilotSelectionV1>(t); };
  EXPECT_EQ(read(R"({"account_login":"","binding":{"upstream_model_id":"m","tier":"default"}})").error().message,
            "copilot account login is empty");
  EXPECT_EQ(read(R"({"account_login":"a","binding":{"upstream_model_id":"","tier":"default"}})").error().message,
            "copilot upstream model id is empty");
  EXPECT_EQ(read(R"({"account_login":"a","binding":{"upstream_model_id":"m","tier":"LONG_CONTEXT"}})").error().message,
            "unknown variant `LONG_CONTEXT`, expected `default` or `long_context`");
  EXPECT_EQ(read(R"({"binding":{"tier":"default","upstream_model_id":"m"},"account_login":"a","x":1})").error().message,
            "unknown field `x`, expected `account_login` or `binding`");
  EXPECT_EQ(rl::try_from_json<CopilotModelBindingV1>(R"({"upstream_model_id":"m","tier":"default","y":true})")
                .error().message,
            "unknown field `y`, expected `upstream_model_id` or `tier`");
  EXPECT_EQ(rl::from_json<CopilotSelectionV1>(rl::to_json(copilot())), copilot());
}

TEST(ResolvedSelection, AbsentOptionalsWriteDifferently) {
  auto plain = selection(false, false);
  EXPECT_EQ(rl::to_json(plain), R"({"model":"m","effective_options":{"tier":"fast"}})");
  auto snap = ResolvedSelectionSnapshotV1::from_selection(std::nullopt, plain, {}, {}, false, 4);
  EXPECT_EQ(rl::to_json(snap),
            R"({"from_model":null,"to_model":"m","reasoning_effort":null,"assignments":{},)"
            R"("effective_options":{"tier":"fast"},"nondefault_explicit":{},"quarantined":false,"created_seq":4})");
  auto read = rl::from_json<ResolvedSelectionV1>(R"({"model":"m","reasoning_effort":null,"effective_options":{},"copilot":null})");
  EXPECT_FALSE(read.reasoning_effort);
  EXPECT_FALSE(read.copilot);
}

TEST(ResolvedSelection, SnapshotRoundTrips) {
  for (bool effort : {false, true})
    for (bool cp : {false, true}) {
      auto sel = selection(effort, cp);
      auto snap = ResolvedSelectionSnapshotV1::from_selection("old", sel, {}, {}, true, 99);
      EXPECT_EQ(snap.to_resolved_selection(), sel);
      EXPECT_EQ(snap.created_seq, 99u);
      EXPECT_EQ(rl::from_json<ResolvedSelectionSnapshotV1>(rl::to_json(snap)), snap);
    }
  // An explicit value equal to the default versus no assignment: only the snapshot tells them apart.
  RequestOptionAssignmentMap explicit_default;
  explicit_default.insert(key("tier"), RequestOptionValue::enum_value(bounded("fast")));
  auto a = ResolvedSelectionSnapshotV1::from_selection(std::nullopt, selection(false, false), explicit_default, {}, false, 1);
  auto b = ResolvedSelectionSnapshotV1::from_selection(std::nullopt, selection(false, false), {}, {}, false, 1);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_resolved_selection(), b.to_resolved_selection());
}

TEST(ResolvedSelection, SnapshotRequiredFields) {
  const std::string base =
      R"("to_model":"m","effective_options":{},"nondefault_explicit":{},"quarantined":false,"created_seq":1)";
  auto ok = rl::from_json<ResolvedSelectionSnapshotV1>("{" + base + "}");
  EXPECT_TRUE(ok.assignments.is_empty());
  for (std::string field : {"to_model", "effective_options", "nondefault_explicit", "quarantined", "created_seq"}) {
    auto v = boost::json::parse("{" + base + "}");
    v.as_object().erase(field);
    auto r = rl::try_from_value<ResolvedSelectionSnapshotV1>(v);
    ASSERT_FALSE(r) << field;
    EXPECT_EQ(r.error().message, "missing field `" + field + "`");
  }
}

struct OutcomeCase {
  std::string name;
  InferenceCompletionStatus status;
  bool raw;
  NormalizedInterpretation interpretation;
  std::string error;
};

TEST(InferenceOutcome, Invariant) {
  using S = InferenceCompletionStatusKnown;
  using I = NormalizedInterpretationKnown;
  const std::vector<OutcomeCase> cases = {
      {"unreported ok", {S::Unreported}, false, normalized_interpretation(bounded("unreported")), ""},
      {"unreported raw", {S::Unreported}, true, {I::Equivalent},
       "unreported inference outcomes must not contain raw provider values"},
      {"unreported known", {S::Unreported}, false, {I::Upgraded},
       "unreported inference outcomes must use unknown normalized interpretation"},
      {"completed", {S::Completed}, true, {I::Downgraded}, ""},
      {"failed", {S::Failed}, false, normalized_interpretation(bounded("x")), ""},
      {"unknown status", inference_completion_status(bounded("UNREPORTED")), true, {I::Equivalent}, ""},
  };
  for (const auto& c : cases) {
    BoundedRawProviderValueMap raw;
    if (c.raw) (void)raw.insert(bounded("service_tier"), bounded("flex"));
    auto r = InferenceOutcomeV1::make(selection(false, false), c.status, raw, c.interpretation);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(rl::from_json<InferenceOutcomeV1>(rl::to_json(*r)), *r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(InferenceOutcome, Reading) {
  const std::string sel = R"("selection":{"model":"m","effective_options":{}})";
  auto bad = rl::try_from_json<InferenceOutcomeV1>(
      "{" + sel + R"(,"status":"unreported","raw_provider_values":{"a":"b"},"normalized_interpretation":"x"})");
  EXPECT_EQ(bad.error().message, "unreported inference outcomes must not contain raw provider values");
  auto upper = rl::from_json<InferenceOutcomeV1>(
      "{" + sel + R"(,"status":"COMPLETED","raw_provider_values":{},"normalized_interpretation":"equivalent"})");
  EXPECT_FALSE(upper.status.is_known());
  EXPECT_EQ(as_str(upper.status), "COMPLETED");
  EXPECT_NE(rl::to_json(upper).find(R"("status":"COMPLETED")"), std::string::npos);
  auto missing = rl::try_from_json<InferenceOutcomeV1>("{" + sel + R"(,"status":"failed","raw_provider_values":{}})");
  EXPECT_EQ(missing.error().message, "missing field `normalized_interpretation`");
}

TEST(InferenceOutcome, OpenSetSchemas) {
  const rl::TypeOps* roots[] = {&rl::ops_of<InferenceOutcomeV1>()};
  auto doc = rl::openapi_components(roots);
  const auto& s = doc.at("schemas").as_object();
  EXPECT_EQ(s.at("NormalizedInterpretation").at("description"),
            "How provider-returned options compare with the requested effective options. Known values (open set; "
            "other strings are forward-compatible): equivalent, downgraded, upgraded.");
  for (auto name : {"ResolvedSelectionV1", "InferenceCompletionStatus", "BoundedRawProviderValueMap",
                    "EffectiveRequestOptions", "ReasoningEffort", "CopilotSelectionV1"})
    EXPECT_TRUE(s.contains(name)) << name;
}

TEST(ModelOptionMutation, Json) {
  auto set = rl::from_json<ModelOptionMutation>(R"({"key":"tier","value":"fast","type":"set"})");
  EXPECT_EQ(set, (ModelOptionMutation{ModelOptionMutation::Set{key("tier"), RequestOptionValue::open(bounded("fast"))}}));
  EXPECT_EQ(rl::to_json(set), R"({"type":"set","key":"tier","value":"fast"})");
  EXPECT_EQ(rl::try_from_json<ModelOptionMutation>(R"({"type":"set","key":"tier"})").error().message,
            "missing field `value`");
  EXPECT_EQ(rl::from_json<ModelOptionMutation>(R"({"type":"remove","key":"tier","value":true})"),
            (ModelOptionMutation{ModelOptionMutation::Remove{key("tier")}}));
  EXPECT_EQ(rl::try_from_json<ModelOptionMutation>(R"({"type":"Set","key":"tier"})").error().message,
            "unknown variant `Set`, expected one of `set`, `remove`, `inherit`");
}

TEST(ModelOptionsStateSnapshot, EmptyObjectAndUnknownMembers) {
  auto s = rl::from_json<ModelOptionsStateSnapshotV1>(R"({"future":1})");
  EXPECT_EQ(s, ModelOptionsStateSnapshotV1{});
  EXPECT_EQ(rl::to_json(s),
            R"({"declarations":[],"defaults":{},"assignments":{},"effective":{},"diagnostics":[],"quarantined":[],"nondefault_explicit":{}})");
}

TEST(InferenceBehavior, NoEffort) { EXPECT_FALSE(InferenceBehavior::make("gpt").reasoning_effort); }

TEST(ReasoningEffort, ParsingAndJson) {
  EXPECT_EQ(ReasoningEffort::from_str("  medium ")->as_str(), "medium");
  EXPECT_NE(*ReasoningEffort::from_str("LOW"), ReasoningEffort::low());
  EXPECT_FALSE(ReasoningEffort::from_str("None")->is_none_level());
  EXPECT_FALSE(ReasoningEffort::from_str("thinking")->is_thinking_level());
  EXPECT_TRUE(ReasoningEffort::thinking().is_thinking_level());
  EXPECT_EQ(ReasoningEffort::from_str("").error(), "invalid reasoning effort \"\"");
  EXPECT_EQ(ReasoningEffort::from_str(" a b ").error(), "invalid reasoning effort \" a b \"");
  for (std::string_view bad : {"a\tb", "a/b", "(low)", "low)"}) EXPECT_FALSE(ReasoningEffort::from_str(bad)) << bad;
  auto stored = rl::from_json<ReasoningEffort>(R"("two words")");
  EXPECT_EQ(rl::to_json(stored), R"("two words")");
}

struct ProfileCase {
  std::string text;
  std::string reason;   // empty: valid
};

TEST(AuthProfile, Rules) {
  const std::vector<ProfileCase> cases = {
      {"default", ""}, {"A_b", ""}, {"0", ""}, {"work-2", ""}, {std::string(1000, 'x'), ""},
      {"", "must not be empty"},
      {".", "must not be a path traversal segment"}, {"..", "must not be a path traversal segment"},
      {".hidden", "must not start with a dot"},
      {"a/b", "must not contain path separators"}, {"a\\b", "must not contain path separators"},
      {"a /b", "must not contain path separators"},
      {"a.b", "must contain only letters, digits, underscore, or hyphen"},
      {"a b", "must contain only letters, digits, underscore, or hyphen"},
      {"caf\xc3\xa9", "must contain only letters, digits, underscore, or hyphen"},
  };
  for (const auto& c : cases) {
    auto codex = CodexAuthProfile::from_str(c.text);
    auto kimi = KimiCodeAuthProfile::try_from(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(codex) << c.text;
      EXPECT_EQ(codex->as_str(), c.text);
      EXPECT_TRUE(kimi);
    } else {
      ASSERT_FALSE(codex) << c.text;
      EXPECT_EQ(codex.error().reason, c.reason) << c.text;
      EXPECT_EQ(kimi.error().reason, c.reason) << c.text;
    }
  }
  EXPECT_EQ(CodexAuthProfile::from_str("a/b").error().display(),
            "invalid codex auth profile \"a/b\": must not contain path separators");
  EXPECT_EQ(KimiCodeAuthProfile::from_str("a\"b").error().display(),
            "invalid kimi code auth profile \"a\\\"b\": must contain only letters, digits, underscore, or hyphen");
  EXPECT_EQ(rl::try_from_json<CodexAuthProfile>(R"(".x")").error().message,
            "invalid codex auth profile \".x\": must not start with a dot");
  EXPECT_EQ(rl::try_from_json<KimiCodeAuthProfile>("3").error().message, "invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace ow::core::selection_test
