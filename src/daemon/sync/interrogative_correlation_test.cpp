// The interrogative respond route's helpers: abandoning its correlated operation, and the kind
// text of an answer.
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/sync/interrogative_correlation.hpp"
#include "daemon/sync/recording_authority_testing.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::sync {
namespace {

using R = core::InterrogativeResponse;

TEST(AbortCorrelatedOperation, SendsOnlyWithACorrelationAndNeverFails) {
  struct Case {
    const char* name;
    bool correlated;
    bool stopped;
    std::size_t aborts;
    std::size_t error_lines;
  };
  const Case cases[] = {
      {"no correlation", false, false, 0, 0},
      {"correlated", true, false, 1, 0},
      {"correlated, authority stopped", true, true, 1, 1},
  };
  for (const Case& c : cases) {
    rt::TestRuntime rt;
    base::log::Capture log;
    auto authority = std::make_shared<testing::RecordingAuthority>();
    if (c.stopped) authority->stop();
    std::optional<OperationCorrelation> correlation;
    if (c.correlated) {
      correlation = OperationCorrelation{
          core::ClientOperationContextV1{authority->epoch(), {}, core::ClientOperationId::new_v7()}, "fp"};
    }
    rt.block_on(abort_correlated_operation(authority, std::move(correlation)));
    EXPECT_EQ(authority->aborts(), c.aborts) << c.name;
    const auto lines = log.lines_with_message(kCorrelatedAbortFailed);
    EXPECT_EQ(lines.size(), c.error_lines) << c.name;
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("\"level\":\"ERROR\""), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("sync authority stopped"), std::string::npos) << lines[0];
    }
  }
}

TEST(InterrogativeResponseKind, IsTheDeclaredTagOfEveryKind) {
  const std::pair<R, const char*> cases[] = {
      {R{R::Cancel{}}, "cancel"},
      {R{R::PermissionAnswer{true, std::nullopt}}, "permission_answer"},
      {R{R::ConfirmationAnswer{false}}, "confirmation_answer"},
      {R{R::ClarificationChoice{"a"}}, "clarification_choice"},
      {R{R::ClarificationText{"text"}}, "clarification_text"},
      {R{R::CapabilityAnswer{true}}, "capability_answer"},
      {R{R::PlanHandoffAnswer{}}, "plan_handoff_answer"},
      {R{R::GoalProposalAnswer{true}}, "goal_proposal_answer"},
      {R{R::AskUserQuestionAnswers{}}, "ask_user_question_answers"},
  };
  for (const auto& [response, text] : cases) EXPECT_EQ(interrogative_response_kind(response), text);
}

}  // namespace
}  // namespace ow::daemon::sync
