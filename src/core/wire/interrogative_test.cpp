#include <gtest/gtest.h>

#include "core/wire/classifier_report.hpp"
#include "core/wire/interrogative_response.hpp"
#include "core/wire/wire_test_support.hpp"

namespace ow::core {
namespace {

using wire_test::Row;
using wire_test::rt;

TEST(InterrogativeResponse, ReadWrite) {
  const std::string ctx = wire_test::kOperationContext;
  const std::vector<Row> rows = {
      {"cancel", rt<InterrogativeResponseRequest>(), R"({"kind":"cancel"})", R"({"kind":"cancel"})"},
      {"cancel ignores granted", rt<InterrogativeResponseRequest>(), R"({"granted":true,"kind":"cancel"})",
       R"({"kind":"cancel"})"},
      {"allow persisted", rt<InterrogativeResponseRequest>(),
       R"({"persistence_target":"project_local","granted":true,"kind":"permission_answer"})",
       R"({"kind":"permission_answer","granted":true,"persistence_target":"project_local"})"},
      {"allow null target", rt<InterrogativeResponseRequest>(),
       R"({"kind":"permission_answer","granted":true,"persistence_target":null})",
       R"({"kind":"permission_answer","granted":true})"},
      {"target message form", rt<InterrogativeResponseRequest>(),
       R"({"kind":"permission_answer","granted":true,"persistence_target":"ProjectLocal"})",
       "error: unknown variant `ProjectLocal`, expected one of `session`, `project_local`, `project`, `user_local`, `user`"},
      {"kind by position", rt<InterrogativeResponseRequest>(), R"({"kind":1,"granted":false})",
       R"({"kind":"permission_answer","granted":false})"},
      {"kind position too big", rt<InterrogativeResponseRequest>(), R"({"kind":9})",
       "error: invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"no kind", rt<InterrogativeResponseRequest>(), R"({"granted":true})", "error: missing field `kind`"},
      {"two kinds", rt<InterrogativeResponseRequest>(), R"({"kind":"cancel","kind":"cancel"})",
       "error: duplicate field `kind`"},
      {"unknown kind", rt<InterrogativeResponseRequest>(), R"({"kind":"maybe"})",
       "error: unknown variant `maybe`, expected one of `cancel`, `permission_answer`, `confirmation_answer`, "
       "`clarification_choice`, `clarification_text`, `capability_answer`, `plan_handoff_answer`, "
       "`goal_proposal_answer`, `ask_user_question_answers`"},
      {"missing granted", rt<InterrogativeResponseRequest>(), R"({"kind":"permission_answer"})",
       "error: missing field `granted`"},
      {"extra key read", rt<InterrogativeResponseRequest>(), R"({"kind":"confirmation_answer","confirmed":true,"zz":1})",
       R"({"kind":"confirmation_answer","confirmed":true})"},
      {"correlated", rt<InterrogativeResponseRequest>(),
       R"({"operation_context":)" + ctx + R"(,"kind":"clarification_text","text":"t"})",
       R"({"kind":"clarification_text","text":"t","operation_context":)" + ctx + "}"},
      {"context twice", rt<InterrogativeResponseRequest>(),
       R"({"kind":"cancel","operation_context":null,"operation_context":null})",
       "error: duplicate field `operation_context`"},
      {"not an object", rt<InterrogativeResponseRequest>(), R"("cancel")",
       "error: invalid type: string \"cancel\", expected struct InterrogativeResponseRequest"},
      {"plan refuse", rt<InterrogativeResponseRequest>(),
       R"({"kind":"plan_handoff_answer","decision":{"refuse":{"feedback":"no","x":1}}})",
       R"({"kind":"plan_handoff_answer","decision":{"refuse":{"feedback":"no"}}})"},
      {"plan unit", rt<InterrogativeResponseRequest>(),
       R"({"kind":"plan_handoff_answer","decision":"implement_current_context"})",
       R"({"kind":"plan_handoff_answer","decision":"implement_current_context"})"},
      {"answers", rt<InterrogativeResponseRequest>(),
       R"({"kind":"ask_user_question_answers","answers":[{"question_id":"q1"},{"question_id":"q2","selected_option_ids":["a"],"free_text":null}]})",
       R"({"kind":"ask_user_question_answers","answers":[{"question_id":"q1"},{"question_id":"q2","selected_option_ids":["a"]}]})"},
      // plan hand-off decision alone
      {"refuse without feedback", rt<PlanHandoffDecision>(), R"({"refuse":{}})", "error: missing field `feedback`"},
      {"refuse and cancel", rt<PlanHandoffDecision>(), R"({"refuse":{"feedback":"x"},"cancel":null})",
       "error: expected value"},
      {"unknown decision", rt<PlanHandoffDecision>(), R"("approve")",
       "error: unknown variant `approve`, expected one of `implement_new_context`, `implement_current_context`, "
       "`cancel`, `refuse`"},
      {"adventurous", rt<AdventurousHandoffResponse>(), R"({"enabled":true,"x":0})", R"({"enabled":true})"},
      {"adventurous array", rt<AdventurousHandoffResponse>(), R"([false])", R"({"enabled":false})"},
      {"adventurous missing", rt<AdventurousHandoffResponse>(), R"({})", "error: missing field `enabled`"},
      {"adventurous string", rt<AdventurousHandoffResponse>(), R"("on")",
       "error: invalid type: string \"on\", expected struct AdventurousHandoffResponse"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;
}

TEST(InterrogativeResponse, Schemas) {
  const std::string s = wire_test::openapi_of<InterrogativeResponse>();
  EXPECT_NE(s.find(R"({"type":"object","required":["granted","kind"],"properties":{"granted":{"type":"boolean",)"),
            std::string::npos)
      << s;
  EXPECT_NE(s.find(R"("persistence_target":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/PersistenceTarget")"),
            std::string::npos)
      << s;
  EXPECT_EQ(wire_test::openapi_of<PersistenceTarget>(),
            R"({"type":"string","enum":["session","project_local","project","user_local","user"]})");
  EXPECT_EQ(wire_test::json_schema_of<PersistenceTarget>(),
            R"({"type":"string","enum":["session","project_local","project","user_local","user"]})");
  const std::string req = wire_test::openapi_of<InterrogativeResponseRequest>();
  EXPECT_NE(req.find(R"({"allOf":[{"$ref":"#/components/schemas/InterrogativeResponse"},{"type":"object","properties":{"operation_context":)"),
            std::string::npos)
      << req;
}

PendingInterrogative interrogative(PendingInterrogativeKind kind) {
  PendingInterrogative::Interrogative i;
  i.kind = kind;
  return {i};
}

TEST(InterrogativeResponse, AcceptanceRules) {
  using R = InterrogativeResponse;
  using K = PendingInterrogativeKind;
  auto permission = interrogative(K::permission);
  auto with_rule = permission;
  std::get<0>(with_rule.v).keep_targets = std::vector<PersistenceTarget>{PersistenceTarget::session,
                                                                         PersistenceTarget::project_local};
  auto opaque = with_rule;
  std::get<0>(opaque.v).opaque_shell_command = true;
  auto clarification = interrogative(K::clarification);
  std::get<0>(clarification.v).clarification_options =
      std::vector<ClarificationOption>{{"a", "A"}, {"b", "B"}};
  auto open_clarification = interrogative(K::clarification);
  auto plan = interrogative(K::plan_handoff);
  auto goal = interrogative(K::goal_proposal);
  std::get<0>(goal.v).has_goal_proposal = true;
  PendingInterrogative question{PendingInterrogative::AskUserQuestion{
      AskUserQuestionPayload{{AskUserQuestion{"q1", std::nullopt, "Which?", AskUserQuestionMode::text, true, {}}}}}};

  struct Case {
    std::string name;
    const PendingInterrogative* pending;
    R response;
    std::string message;   // "" when accepted
  };
  const std::vector<Case> cases = {
      {"cancel permission", &permission, {R::Cancel{}}, ""},
      {"cancel question", &question, {R::Cancel{}}, ""},
      {"plain deny", &permission, {R::PermissionAnswer{false, std::nullopt}}, ""},
      {"deny with session target", &permission, {R::PermissionAnswer{false, PersistenceTarget::session}},
       "permission_answer_denied_persistence_target: denied permission answers must omit persistence_target"},
      {"allow target without rule", &permission, {R::PermissionAnswer{true, PersistenceTarget::session}},
       "permission_answer_missing_candidate_rule: persisted permission answers require a candidate rule"},
      {"allow target not offered", &with_rule, {R::PermissionAnswer{true, PersistenceTarget::user_local}},
       "permission_answer_persistence_target_not_allowed: target UserLocal was not offered for this permission"},
      {"allow offered target", &with_rule, {R::PermissionAnswer{true, PersistenceTarget::project_local}}, ""},
      {"opaque command", &opaque, {R::PermissionAnswer{true, PersistenceTarget::session}},
       "opaque_shell_permission_cannot_persist: opaque shell command approvals must be one-shot"},
      {"opaque one-shot", &opaque, {R::PermissionAnswer{true, std::nullopt}}, ""},
      {"answers to permission", &permission, {R::AskUserQuestionAnswers{}},
       "response kind is not valid for Permission interrogative"},
      {"confirmation to clarification", &clarification, {R::ConfirmationAnswer{true}},
       "response kind is not valid for Clarification interrogative"},
      {"choice not offered", &clarification, {R::ClarificationChoice{"x\"y"}},
       "choice_not_in_options: clarification choice \"x\\\"y\" was not offered"},
      {"choice offered", &clarification, {R::ClarificationChoice{"b"}}, ""},
      {"choice without list", &open_clarification, {R::ClarificationChoice{"anything"}}, ""},
      {"text clarification", &clarification, {R::ClarificationText{"free"}}, ""},
      {"plan without payload", &plan, {R::PlanHandoffAnswer{}},
       "plan_handoff_missing_payload: PlanHandoff interrogative requires plan_handoff payload"},
      {"goal with payload", &goal, {R::GoalProposalAnswer{true}}, ""},
      {"permission to question", &question, {R::PermissionAnswer{true, std::nullopt}},
       "response kind is not valid for AskUserQuestion interrogative"},
      {"question answered", &question, {R::AskUserQuestionAnswers{{{"q1", {}, "because"}}}}, ""},
      {"question blank text", &question, {R::AskUserQuestionAnswers{{{"q1", {}, "  "}}}},
       "empty_text: question \"q1\" requires non-empty free text"},
  };
  for (const auto& c : cases) {
    auto r = check_interrogative_response(*c.pending, c.response);
    EXPECT_EQ(r ? "" : r.error().message, c.message) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_response_kind") << c.name;
    }
  }
  PendingInterrogative other{PendingInterrogative::NotAnInterrogative{}};
  EXPECT_EQ(check_interrogative_response(other, {R::Cancel{}}).error().message, "pending event is not an interrogative");
}

AskUserQuestion question(std::string id, AskUserQuestionMode mode, bool free_text, std::vector<std::string> options) {
  AskUserQuestion q{std::move(id), std::nullopt, "?", mode, free_text, {}};
  for (auto& o : options) q.options.push_back({o, o + " label", o + " description", o + " because"});
  return q;
}

TEST(AskUserQuestion, ReplyChecks) {
  using M = AskUserQuestionMode;
  const AskUserQuestionPayload batch{{question("s", M::single_select, true, {"a", "b"}),
                                      question("m", M::multi_select, false, {"a", "c"}),
                                      question("t", M::text, true, {})}};
  const AskUserQuestionReply ok_s{"s", {"a"}, std::nullopt};
  const AskUserQuestionReply ok_m{"m", {"c"}, std::nullopt};
  const AskUserQuestionReply ok_t{"t", {}, "words"};
  struct Case {
    std::string name;
    std::vector<AskUserQuestionReply> replies;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"all fine", {ok_t, ok_s, ok_m}, ""},
      {"count", {ok_s, ok_m}, "answer_count_mismatch: expected 3 answers, received 2"},
      {"duplicate", {ok_s, ok_s, ok_m}, "duplicate_answer: question \"s\" was answered more than once"},
      {"unknown question", {ok_s, ok_m, {"zz", {}, "x"}}, "unknown_question_id: answer referenced question \"zz\""},
      {"blank text", {ok_s, ok_m, {"t", {}, "   "}}, "empty_text: question \"t\" requires non-empty free text"},
      {"free text not allowed", {ok_s, {"m", {"a"}, ""}, ok_t},
       "free_text_not_allowed: question \"m\" does not accept free text"},
      {"repeated option", {{"s", {"a", "a"}, std::nullopt}, ok_m, ok_t},
       "duplicate_selected_option: option \"a\" was selected more than once"},
      {"other question's option", {{"s", {"c"}, std::nullopt}, ok_m, ok_t},
       "unknown_option_id: question \"s\" did not offer option \"c\""},
      {"text with option", {ok_s, ok_m, {"t", {"a"}, "x"}},
       "unknown_option_id: question \"t\" did not offer option \"a\""},
      {"multi empty", {ok_s, {"m", {}, std::nullopt}, ok_t},
       "empty_selection: multi_select question \"m\" requires an option or free text"},
      {"single two", {{"s", {"a", "b"}, std::nullopt}, ok_m, ok_t},
       "too_many_options: single_select question \"s\" received multiple options"},
      {"single blank text nothing chosen", {{"s", {}, " "}, ok_m, ok_t}, ""},
  };
  for (const auto& c : cases) {
    auto r = check_ask_user_question_replies(batch, c.replies);
    EXPECT_EQ(r ? "" : r.error(), c.message) << c.name;
  }
  const AskUserQuestionPayload multi_text{{question("m", M::multi_select, true, {"a"})}};
  EXPECT_TRUE(check_ask_user_question_replies(multi_text, {{"m", {}, "mine"}}));
  EXPECT_EQ(check_ask_user_question_replies(multi_text, {{"m", {}, " "}}).error(),
            "empty_selection: multi_select question \"m\" requires an option or free text");
  const AskUserQuestionPayload two{{question("a", M::single_select, true, {}), question("b", M::single_select, true, {})}};
  EXPECT_EQ(check_ask_user_question_replies(two, {{"a", {}, std::nullopt}, {"zz", {}, std::nullopt}}).error(),
            "unknown_question_id: answer referenced question \"zz\"");
  EXPECT_EQ(quoted_for_message("a\\b\n\x01"), "\"a\\\\b\\n\\u{1}\"");
}

TEST(AskUserQuestion, RecordsAndResult) {
  const std::vector<Row> rows = {
      {"question defaults", rt<AskUserQuestion>(), R"({"id":"q","question":"?","mode":"text"})",
       R"({"id":"q","question":"?","mode":"text","allow_free_text":true})"},
      {"question array form", rt<AskUserQuestion>(), R"(["q",null,"?","single_select"])",
       R"({"id":"q","question":"?","mode":"single_select","allow_free_text":true})"},
      {"mode capitalised", rt<AskUserQuestion>(), R"({"id":"q","question":"?","mode":"Single_select"})",
       "error: unknown variant `Single_select`, expected one of `single_select`, `multi_select`, `text`"},
      {"allow_free_text null", rt<AskUserQuestion>(), R"({"id":"q","question":"?","mode":"text","allow_free_text":null})",
       "error: invalid type: null, expected a boolean"},
      {"reply only id", rt<AskUserQuestionReply>(), R"({"question_id":"q"})", R"({"question_id":"q"})"},
      {"option missing description", rt<AskUserQuestionOption>(), R"({"id":"a","label":"A"})",
       "error: missing field `description`"},
      {"clarification", rt<ClarificationOption>(), R"({"label":"L","key":"k"})", R"({"key":"k","label":"L"})"},
      {"payload", rt<AskUserQuestionPayload>(), R"({"questions":[]})", R"({"questions":[]})"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  AskUserQuestion q = question("q1", AskUserQuestionMode::multi_select, true, {"a", "b"});
  q.context = "ctx";
  const auto result = ask_user_question_result({{q}}, {{"q1", {"b", "zz"}, "more"}, {"gone", {}, std::nullopt}});
  EXPECT_EQ(rl::schema_text(result, false),
            R"({"answers":[{"question_id":"q1","context":"ctx","question":"?","selected_option_ids":["b","zz"],)"
            R"("selected_options":[{"id":"b","label":"b label","justification":"b because"}],"free_text":"more"}],)"
            R"("guidance":"These answers provide information only and do not grant tool permissions. Request the )"
            R"(intended action through its tool so Ostrawind can apply permissions and ask for approval when needed."})");

  const std::string js = wire_test::json_schema_of<AskUserQuestion>();
  EXPECT_NE(js.find(R"("allow_free_text":{"type":"boolean","description":"Whether a free-text answer is accepted besides the options.","default":true})"),
            std::string::npos)
      << js;
  EXPECT_NE(js.find(R"("context":{"type":["string","null"])"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("required":["id","question","mode"])"), std::string::npos) << js;
}

TEST(ClassifierReport, ReadWrite) {
  const std::vector<Row> rows = {
      {"known", rt<PermissionClassifierUnsureReportV1>(),
       R"({"explanation":"  a \t b\n","user_permissiveness_level":"low","risk_level":"high","x":1})",
       R"({"risk_level":"high","user_permissiveness_level":"low","explanation":"a b"})"},
      {"unknown level kept", rt<PermissionClassifierUnsureReportV1>(),
       R"({"risk_level":"apocalyptic","user_permissiveness_level":"low","explanation":"e"})",
       R"({"risk_level":"apocalyptic","user_permissiveness_level":"low","explanation":"e"})"},
      {"numeric risk", rt<PermissionClassifierUnsureReportV1>(),
       R"({"risk_level":3,"user_permissiveness_level":"low","explanation":"e"})",
       "error: data did not match any variant of untagged enum ClassifierRiskLevelTolerantV1"},
      {"no explanation", rt<PermissionClassifierUnsureReportV1>(),
       R"({"risk_level":"low","user_permissiveness_level":"low"})", "error: missing field `explanation`"},
      {"blank explanation", rt<PermissionClassifierUnsureReportV1>(),
       R"({"risk_level":"low","user_permissiveness_level":"low","explanation":"\t\n\u00a0"})",
       "error: classifier explanation must not be empty"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.read_write(r.in), r.out) << r.name;

  const std::string long_text(301, 'x');
  auto read = rl::from_json<PermissionClassifierUnsureReportV1>(
      R"({"risk_level":"low","user_permissiveness_level":"low","explanation":")" + long_text + R"("})");
  EXPECT_EQ(read.explanation.as_str(), std::string(300, 'x'));

  auto report = PermissionClassifierUnsureReportV1::make(ClassifierRiskLevel::critical,
                                                        ClassifierPermissivenessLevel::high,
                                                        *ClassifierExplanation::make("why"));
  EXPECT_EQ(rl::to_json(report), R"({"risk_level":"critical","user_permissiveness_level":"high","explanation":"why"})");
  EXPECT_EQ(report.risk_level.v.index(), 0u);
  EXPECT_EQ(derive_classifier_outcome(ClassifierRiskLevel::critical, ClassifierPermissivenessLevel::high),
            ClassifierOutcome::unsure);
  EXPECT_EQ(derive_classifier_outcome(ClassifierRiskLevel::medium, ClassifierPermissivenessLevel::unknown),
            ClassifierOutcome::unsure);

  const std::string s = wire_test::openapi_of<PermissionClassifierUnsureReportV1>();
  EXPECT_NE(s.find(R"("required":["risk_level","user_permissiveness_level","explanation"])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("risk_level":{"$ref":"#/components/schemas/ClassifierRiskLevelTolerantV1","description":"The assessed intrinsic risk of the tool call."})"),
            std::string::npos)
      << s;
}

}  // namespace
}  // namespace ow::core
