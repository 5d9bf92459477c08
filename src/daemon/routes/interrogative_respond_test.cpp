// POST /interrogative/{id}/respond served in process over a real socket with curl: questions of
// every kind are registered the way their askers register them, answered, refused, raced and
// retried under one operation context built from GET /sync.
#include "daemon/routes/interrogative_respond.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "base/test_peers.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes::interrogative {
namespace {

namespace fs = std::filesystem;
using routes::testing::RouteHarness;
using Answer = rt::oneshot::Receiver<core::InterrogativeResponse>;

using routes::testing::have_curl;
using routes::testing::shell;

struct Reply {
  int status = 0;
  std::string body;
  friend bool operator==(const Reply&, const Reply&) = default;
};
std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << r.status << " " << r.body; }

// The events as their askers announce them; $Q is the question's id.
constexpr std::string_view kPermission =
    R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Run ls?","interrogative_type":"permission",)"
    R"("permission_candidate_rule":{"candidate_rule_raw":"shell_exec ls","candidate_rule_resolved_today":"shell_exec ls",)"
    R"("keep_targets":["session","project_local"],"default_target":"session",)"
    R"("floor_context":{"tool_name":"shell_exec","subject_kind":"shell_structural","subject":"ls"}},)"
    R"("permission_tool_call":{"tool_use_id":"u","tool_name":"shell_exec","input":{"command":"ls"}}})";
constexpr std::string_view kPermissionWithoutRule =
    R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"May I?","interrogative_type":"permission"})";
constexpr std::string_view kOpaqueShell =
    R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Run it?","interrogative_type":"permission",)"
    R"("permission_candidate_rule":{"candidate_rule_raw":"r","candidate_rule_resolved_today":"r",)"
    R"("keep_targets":["session","project_local"],"default_target":"session",)"
    R"j("floor_context":{"tool_name":"shell_exec","subject_kind":"command","subject":"echo $(id)"}},)j"
    R"j("permission_tool_call":{"tool_use_id":"u","tool_name":"shell_exec","input":{"command":"echo $(id)"}}})j";
constexpr std::string_view kConfirmation =
    R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Sure?","interrogative_type":"confirmation"})";
constexpr std::string_view kClarification =
    R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Which?","interrogative_type":"clarification",)"
    R"("clarification_options":[{"key":"a","label":"A"},{"key":"b","label":"B"}]})";
constexpr std::string_view kCapability =
    R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Grant?","interrogative_type":"capability"})";
constexpr std::string_view kPlanHandoffBare =
    R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Plan?","interrogative_type":"plan_handoff"})";
constexpr std::string_view kGoalProposalBare =
    R"({"type":"interrogative","prompt_id":"$P","interrogative_id":"$Q","question":"Goal?","interrogative_type":"goal_proposal"})";
constexpr std::string_view kAskUserQuestion =
    R"({"type":"ask_user_question","prompt_id":"$P","interrogative_id":"$Q","payload":{"questions":[)"
    R"({"id":"q1","question":"Pick","mode":"single_select","allow_free_text":false,"options":[{"id":"o1","label":"One","description":""}]}]}})";

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class InterrogativeRespond : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_curl()) GTEST_SKIP() << "curl is not installed";
    h_.state()->permission_state.project_config_dir = h_.dir() / "project" / ".ostrawind";
  }

  // Registers the question as its asker does; the answer channel's receiving end.
  struct Asked {
    core::InterrogativeId id;
    Answer answer;
  };
  Asked ask(std::string_view event_json) {
    const core::InterrogativeId id = core::InterrogativeId::new_v7();
    std::string text = replace_all(std::string(event_json), "$Q", id.to_string());
    text = replace_all(std::move(text), "$P", core::PromptId::new_v7().to_string());
    auto event = rl::from_json<core::DaemonEvent>(text);
    auto [responder, answer] = rt::oneshot::channel<core::InterrogativeResponse>();
    interrogatives::register_and_announce_interrogative(h_.state()->permission_state.interrogatives, id,
                                                        std::move(responder), std::move(event), std::nullopt);
    return Asked{id, std::move(answer)};
  }
  bool pending(const core::InterrogativeId& id) const {
    return h_.state()->permission_state.interrogatives.pending->with(
        [&](const auto& map) { return map.contains(id); });
  }

  Reply post(const std::string& id, const std::string& body) {
    const fs::path file = h_.dir() / ("body-" + std::to_string(++bodies_));
    std::ofstream(file, std::ios::binary) << body;
    const std::string out = shell("curl -s --http1.1 -X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                                  h_.token() + "' --data-binary @'" + file.string() + "' -w '\\n%{http_code}' http://127.0.0.1:" +
                                  std::to_string(h_.port()) + "/interrogative/" + id + "/respond");
    Reply reply;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return reply;
    reply.status = std::stoi(out.substr(nl + 1));
    reply.body = out.substr(0, nl);
    return reply;
  }
  Reply post(const core::InterrogativeId& id, const std::string& body) { return post(id.to_string(), body); }

  // The operation context a client builds from GET /sync, for a fresh operation id.
  boost::json::object context() {
    const std::string text = shell("curl -s --http1.1 -H 'Authorization: Bearer " + h_.token() + "' http://127.0.0.1:" +
                                   std::to_string(h_.port()) + "/sync");
    const boost::json::object snapshot = boost::json::parse(text).as_object();
    return boost::json::object{{"daemon_epoch", snapshot.at("daemon_epoch")},
                               {"window", snapshot.at("operation_window").at("token")},
                               {"operation", core::ClientOperationId::new_v7().to_string()}};
  }
  static std::string with_context(std::string_view response, const boost::json::object& context) {
    boost::json::object body = boost::json::parse(response).as_object();
    body["operation_context"] = context;
    return boost::json::serialize(body);
  }

  // The committed sync records of `kind` that name the question.
  std::size_t records(std::string_view kind, const core::InterrogativeId& id) {
    auto replayed = h_.run(h_.state()->events.sync_authority->replay(std::nullopt));
    if (!replayed) return 0;
    std::size_t n = 0;
    for (const auto& record : *replayed) {
      const std::string json = rl::to_json(*record);
      n += json.find("\"type\":\"" + std::string(kind) + "\"") != std::string::npos &&
           json.find(id.to_string()) != std::string::npos;
    }
    return n;
  }

  // What python3-jsonschema finds wrong with `body` against T's written schema; empty when valid.
  template <class T>
  std::string schema_problems(const std::string& body) {
    const std::string name(rl::ops_of<T>().schema_name());
    const fs::path schema = h_.dir() / (name + ".schema.json");
    const fs::path value = h_.dir() / ("value-" + std::to_string(++bodies_) + ".json");
    std::ofstream(schema) << rl::schema_text(rl::json_schema_document(rl::ops_of<T>(), name, rl::Contract::write));
    std::ofstream(value) << body;
    return shell("/usr/bin/python3 -c 'import json,sys,jsonschema; v=jsonschema.Draft202012Validator(json.load(open(sys.argv[1]))); "
                 "[print(e.json_path, e.message) for e in v.iter_errors(json.load(open(sys.argv[2])))]' '" +
                 schema.string() + "' '" + value.string() + "' 2>&1");
  }
  static bool have_jsonschema() { return shell("/usr/bin/python3 -c 'import jsonschema' 2>&1 && echo ok") == "ok\n"; }

  RouteHarness h_;
  std::atomic<int> bodies_{0};   // posts run from several threads at once
};

TEST_F(InterrogativeRespond, RefusalsKeepTheQuestionAndAValidAnswerThenSucceeds) {
  const std::string wrong_for = "response kind is not valid for ";
  const struct {
    const char* what;
    std::string_view event;
    std::string refused;   // body
    std::string message;
    std::string accepted;  // then answered with
  } rows[] = {
      {"denied with a target", kPermission, R"({"kind":"permission_answer","granted":false,"persistence_target":"session"})",
       "permission_answer_denied_persistence_target: denied permission answers must omit persistence_target",
       R"({"kind":"permission_answer","granted":false})"},
      {"a target without a candidate rule", kPermissionWithoutRule,
       R"({"kind":"permission_answer","granted":true,"persistence_target":"session"})",
       "permission_answer_missing_candidate_rule: persisted permission answers require a candidate rule",
       R"({"kind":"permission_answer","granted":true})"},
      {"a target the rule did not offer", kPermission,
       R"({"kind":"permission_answer","granted":true,"persistence_target":"user"})",
       "permission_answer_persistence_target_not_allowed: target User was not offered for this permission",
       R"({"kind":"permission_answer","granted":true,"persistence_target":"session"})"},
      {"an opaque shell command kept", kOpaqueShell,
       R"({"kind":"permission_answer","granted":true,"persistence_target":"session"})",
       "opaque_shell_permission_cannot_persist: opaque shell command approvals must be one-shot",
       R"({"kind":"permission_answer","granted":true})"},
      {"a choice not offered", kClarification, R"({"kind":"clarification_choice","choice":"c"})",
       "choice_not_in_options: clarification choice \"c\" was not offered", R"({"kind":"clarification_choice","choice":"b"})"},
      {"plan hand-off without its payload", kPlanHandoffBare,
       R"({"kind":"plan_handoff_answer","decision":"cancel"})",
       "plan_handoff_missing_payload: PlanHandoff interrogative requires plan_handoff payload", R"({"kind":"cancel"})"},
      {"goal proposal without its proposal", kGoalProposalBare, R"({"kind":"goal_proposal_answer","accepted":true})",
       "goal_proposal_missing_payload: GoalProposal interrogative requires goal_proposal payload", R"({"kind":"cancel"})"},
      {"permission", kPermission, R"({"kind":"confirmation_answer","confirmed":true})", wrong_for + "Permission interrogative",
       R"({"kind":"cancel"})"},
      {"confirmation", kConfirmation, R"({"kind":"permission_answer","granted":true})", wrong_for + "Confirmation interrogative",
       R"({"kind":"confirmation_answer","confirmed":false})"},
      {"clarification", kClarification, R"({"kind":"capability_answer","granted":true})",
       wrong_for + "Clarification interrogative", R"({"kind":"clarification_text","text":"neither"})"},
      {"capability", kCapability, R"({"kind":"goal_proposal_answer","accepted":true})", wrong_for + "Capability interrogative",
       R"({"kind":"capability_answer","granted":true})"},
      {"plan hand-off", kPlanHandoffBare, R"({"kind":"clarification_text","text":"x"})", wrong_for + "PlanHandoff interrogative",
       R"({"kind":"cancel"})"},
      {"goal proposal", kGoalProposalBare, R"({"kind":"confirmation_answer","confirmed":true})",
       wrong_for + "GoalProposal interrogative", R"({"kind":"cancel"})"},
      {"ask_user_question", kAskUserQuestion, R"({"kind":"permission_answer","granted":true})",
       wrong_for + "AskUserQuestion interrogative", R"({"kind":"cancel"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Asked asked = ask(row.event);
    const Reply refused = post(asked.id, row.refused);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, boost::json::serialize(boost::json::object{{"code", "invalid_response_kind"}, {"message", row.message}}));
    EXPECT_TRUE(pending(asked.id));
    EXPECT_FALSE(asked.answer.try_recv());
    const Reply accepted = post(asked.id, row.accepted);
    EXPECT_EQ(accepted, (Reply{200, ""}));
    EXPECT_FALSE(pending(asked.id));
    auto delivered = asked.answer.try_recv();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(rl::to_json(*delivered), rl::to_json(rl::from_json<core::InterrogativeResponse>(row.accepted)));
    EXPECT_EQ(records("interrogative_resolved", asked.id), 1u);
  }
}

// "cancel" answers any question; the resolution names the answer's kind.
TEST_F(InterrogativeRespond, CancelIsAcceptedForEveryKind) {
  for (std::string_view event : {kPermission, kPermissionWithoutRule, kOpaqueShell, kConfirmation, kClarification,
                                 kCapability, kPlanHandoffBare, kGoalProposalBare, kAskUserQuestion}) {
    Asked asked = ask(event);
    EXPECT_EQ(post(asked.id, R"({"kind":"cancel"})"), (Reply{200, ""})) << event;
    auto delivered = asked.answer.try_recv();
    ASSERT_TRUE(delivered) << event;
    EXPECT_TRUE(std::holds_alternative<core::InterrogativeResponse::Cancel>(delivered->v));
    auto replayed = h_.run(h_.state()->events.sync_authority->replay(std::nullopt));
    ASSERT_TRUE(replayed);
    EXPECT_EQ(rl::to_json(replayed->back()->record),
              R"({"type":"interrogative_resolved","interrogative_id":")" + asked.id.to_string() + R"(","outcome":"cancel"})");
  }
}

TEST_F(InterrogativeRespond, AnIdThatIsNotPendingIsNotFound) {
  const core::InterrogativeId id = core::InterrogativeId::new_v7();
  const std::string expected = R"({"code":"not_found","message":"no pending interrogative with id )" + id.to_string() + "\"}";
  EXPECT_EQ(post(id, R"({"kind":"cancel"})"), (Reply{404, expected}));
  EXPECT_EQ(post("not-an-id", R"({"kind":"cancel"})"),
            (Reply{404, R"({"code":"not_found","message":"no pending interrogative with id not-an-id"})"}));
  EXPECT_EQ(records("interrogative_withdrawn", id), 0u);
}

// The asker gave up: the question still leaves the registry and the answer is accepted.
TEST_F(InterrogativeRespond, AnAskerThatStoppedWaitingStillGetsTheQuestionClosed) {
  Asked asked = ask(kConfirmation);
  asked.answer.close();
  EXPECT_EQ(post(asked.id, R"({"kind":"confirmation_answer","confirmed":true})"), (Reply{200, ""}));
  EXPECT_FALSE(pending(asked.id));
  EXPECT_EQ(records("interrogative_resolved", asked.id), 1u);
}

// Of answers sent at once exactly one is taken; the asker receives one answer.
TEST_F(InterrogativeRespond, ConcurrentAnswersResolveTheQuestionOnce) {
  for (int round = 0; round < 5; ++round) {
    Asked asked = ask(kPermission);
    std::vector<std::future<Reply>> replies;
    for (const char* body : {R"({"kind":"permission_answer","granted":true})", R"({"kind":"permission_answer","granted":false})",
                             R"({"kind":"cancel"})", R"({"kind":"permission_answer","granted":true})"})
      replies.push_back(std::async(std::launch::async, [&, body] { return post(asked.id, body); }));
    int ok = 0;
    for (auto& f : replies) {
      const Reply r = f.get();
      if (r.status == 200) {
        ++ok;
      } else {
        EXPECT_EQ(r.status, 404) << r;
        EXPECT_NE(r.body.find("\"code\":\"not_found\""), std::string::npos) << r;
      }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_TRUE(asked.answer.try_recv());
    EXPECT_EQ(records("interrogative_resolved", asked.id), 1u);
  }
}

TEST_F(InterrogativeRespond, ACorrelatedAnswerIsReplayedAndAnotherPayloadConflicts) {
  Asked asked = ask(kConfirmation);
  const boost::json::object ctx = context();
  const std::string body = with_context(R"({"kind":"confirmation_answer","confirmed":true})", ctx);
  const Reply first = post(asked.id, body);
  ASSERT_EQ(first.status, 200) << first;
  const auto result = rl::from_json<core::ClientOperationResultV1>(first.body);
  EXPECT_EQ(result.status, core::KnownClientOperationStatus::completed);
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(boost::json::serialize(*result.outcome),
            R"({"interrogative_id":")" + asked.id.to_string() + R"(","outcome":"confirmation_answer"})");
  EXPECT_TRUE(result.committed_cursor);
  EXPECT_TRUE(asked.answer.try_recv());

  EXPECT_EQ(post(asked.id, body), first);
  const Reply conflict = post(asked.id, with_context(R"({"kind":"confirmation_answer","confirmed":false})", ctx));
  EXPECT_EQ(conflict, (Reply{409, R"({"code":"operation_payload_conflict","message":"operation payload conflict"})"}));
  EXPECT_EQ(records("interrogative_resolved", asked.id), 1u);
  OW_SKIP_WITHOUT_PEER(have_jsonschema(), "python3-jsonschema");
  EXPECT_EQ(schema_problems<core::ClientOperationResultV1>(first.body), "");
  EXPECT_EQ(schema_problems<core::ErrorBody>(conflict.body), "");
}

TEST_F(InterrogativeRespond, ACorrelatedAnswerToAWithdrawnQuestionPublishesTheWithdrawalOnce) {
  const core::InterrogativeId gone = core::InterrogativeId::new_v7();
  const std::string body = with_context(R"({"kind":"cancel"})", context());
  const Reply withdrawn{404, R"({"code":"interrogative_withdrawn","message":"interrogative was withdrawn before response"})"};
  EXPECT_EQ(post(gone, body), withdrawn);
  EXPECT_EQ(post(gone, body), withdrawn);
  EXPECT_EQ(records("interrogative_withdrawn", gone), 1u);
  OW_SKIP_WITHOUT_PEER(have_jsonschema(), "python3-jsonschema");
  EXPECT_EQ(schema_problems<core::ErrorBody>(withdrawn.body), "");
}

// An aborted operation is no result: the corrected retry under the same operation runs afresh.
TEST_F(InterrogativeRespond, ARefusedCorrelatedAnswerCanBeCorrectedUnderTheSameOperation) {
  Asked asked = ask(kClarification);
  const boost::json::object ctx = context();
  const Reply refused = post(asked.id, with_context(R"({"kind":"clarification_choice","choice":"z"})", ctx));
  EXPECT_EQ(refused.status, 400) << refused;
  EXPECT_TRUE(pending(asked.id));
  const Reply corrected = post(asked.id, with_context(R"({"kind":"clarification_choice","choice":"a"})", ctx));
  EXPECT_EQ(corrected.status, 200) << corrected;
  auto delivered = asked.answer.try_recv();
  ASSERT_TRUE(delivered);
  EXPECT_EQ(std::get<core::InterrogativeResponse::ClarificationChoice>(delivered->v).choice, "a");
}

TEST_F(InterrogativeRespond, ASessionGrantWritesNoFileAndJoinsTheOverlay) {
  Asked asked = ask(kPermission);
  EXPECT_EQ(post(asked.id, R"({"kind":"permission_answer","granted":true,"persistence_target":"session"})"), (Reply{200, ""}));
  EXPECT_FALSE(fs::exists(h_.dir() / "project"));
  const auto grants = h_.state()->permission_state.permission_store->with(
      [](const permissions::PermissionStoreSnapshot& s) { return s.overlay_grants(); });
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_FALSE(grants[0].persistence_target);
  EXPECT_EQ(grants[0].grant_source, permissions::GrantSource::Human);
  // Published: the effective rules the checks read hold the grant.
  EXPECT_EQ(h_.state()->permission_state.slots.effective_config->load()->allow.size(), 1u);
}

TEST_F(InterrogativeRespond, AProjectGrantIsWrittenBeforeTheQuestionCloses) {
  Asked asked = ask(kPermission);
  EXPECT_EQ(post(asked.id, R"({"kind":"permission_answer","granted":true,"persistence_target":"project_local"})"),
            (Reply{200, ""}));
  const fs::path file = h_.dir() / "project" / ".ostrawind" / "permissions.local.yaml";
  ASSERT_TRUE(fs::exists(file));
  const auto grants = h_.state()->permission_state.permission_store->with(
      [](const permissions::PermissionStoreSnapshot& s) { return s.overlay_grants(); });
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].persistence_target, core::PersistenceTarget::project_local);
}

// A write that fails leaves the question open, so the operator can answer again.
TEST_F(InterrogativeRespond, AFailedWriteAnswers500AndKeepsTheQuestion) {
  const fs::path blocker = h_.dir() / "not-a-directory";
  std::ofstream(blocker) << "x";
  h_.state()->permission_state.project_config_dir = blocker / ".ostrawind";
  Asked asked = ask(kPermission);
  const boost::json::object ctx = context();
  const std::string body = with_context(R"({"kind":"permission_answer","granted":true,"persistence_target":"project_local"})", ctx);
  base::log::Capture logged;
  const Reply failed = post(asked.id, body);
  EXPECT_EQ(failed.status, 500);
  const auto warned = logged.lines_with_message("permission answer persistence failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("\"interrogative_id\":\"" + asked.id.to_string() + "\""), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("ostrawind_daemon::routes::interrogative"), std::string::npos) << warned[0];
  const std::string file = (blocker / ".ostrawind" / "permissions.local.yaml").string();
  EXPECT_EQ(failed.body, boost::json::serialize(boost::json::object{
                             {"code", "permission_persistence_failed"},
                             {"message", "permission persistence failed for " + file +
                                             ": read failed: i/o error: Not a directory (os error 20)"}}));
  EXPECT_TRUE(pending(asked.id));
  EXPECT_FALSE(asked.answer.try_recv());
  // The operation was aborted, not kept: once the directory can be made, the same retry succeeds.
  fs::remove(blocker);
  EXPECT_EQ(post(asked.id, body).status, 200);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(asked.answer.try_recv());
}

// The digest is BLAKE3 of the compact document, checked against b3sum.
TEST(InterrogativeDigest, TheCompactDocumentHashedAsB3sumHashesIt) {
  OW_SKIP_WITHOUT_PEER(shell("b3sum --version >/dev/null 2>&1 && echo yes") == "yes\n", "b3sum");
  const std::string id = "01a29089-b609-7593-bfc0-9ee24fde10ca";
  for (const char* response : {R"({"kind":"cancel"})", R"({"kind":"permission_answer","granted":true,"persistence_target":"project_local"})",
                               R"({"kind":"clarification_text","text":"it's \"quoted\""})"}) {
    const auto parsed = rl::from_json<core::InterrogativeResponse>(response);
    const std::string document = R"({"interrogative_id":")" + id + R"(","response":)" + rl::to_json(parsed) + "}";
    base::TempDir dir;
    std::ofstream(dir.path() / "doc", std::ios::binary) << document;
    const std::string expected = shell("b3sum --no-names '" + (dir.path() / "doc").string() + "'");
    auto digest = interrogative_operation_digest(id, parsed);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest + "\n", expected) << document;
  }
}

TEST(InterrogativeReplay, EachStoredStatusAnswersItsWay) {
  auto result = [](core::KnownClientOperationStatus status, std::optional<core::ClientProtocolErrorBody> error) {
    core::ClientOperationResultV1 r;
    r.status = status;
    r.error = std::move(error);
    return r;
  };
  using S = core::KnownClientOperationStatus;
  const core::ClientProtocolErrorBody withdrawn{"interrogative_withdrawn", "interrogative was withdrawn before response",
                                                boost::json::object{{"k", 1}}};
  const core::ClientProtocolErrorBody other{"internal", "sync authority stopped", std::nullopt};
  const core::ClientOperationResultV1 completed = result(S::completed, std::nullopt);
  const struct {
    const char* what;
    core::ClientOperationResultV1 stored;
    int status;
    std::string body;
  } rows[] = {
      {"completed", completed, 200, rl::to_json(completed)},
      {"withdrawn: 404 without the detail", result(S::failed, withdrawn), 404,
       R"({"code":"interrogative_withdrawn","message":"interrogative was withdrawn before response"})"},
      {"another failure", result(S::failed, other), 500, R"({"code":"internal","message":"sync authority stopped"})"},
      {"failed without an error", result(S::failed, std::nullopt), 500,
       R"({"code":"internal","message":"correlated interrogative operation failed without an error body"})"},
      {"still admitted", result(S::admitted, std::nullopt), 500,
       R"({"code":"internal","message":"correlated interrogative remained in progress"})"},
      {"in progress", result(S::in_progress, std::nullopt), 500,
       R"({"code":"internal","message":"correlated interrogative remained in progress"})"},
  };
  for (const auto& row : rows) {
    const httpd::Response answer = replay_correlated_interrogative(row.stored);
    EXPECT_EQ(answer.status, row.status) << row.what;
    EXPECT_EQ(answer.body, row.body) << row.what;
  }
}

}  // namespace
}  // namespace ow::daemon::routes::interrogative
