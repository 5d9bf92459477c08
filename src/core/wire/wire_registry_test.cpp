// Every body of the HTTP API as one registry: the declarations are consistent, the API
// description components build, and the records that travel in events have JSON Schemas.
#include <gtest/gtest.h>

#include <functional>

#include "base/record/invariants.hpp"
#include "core/wire/ask_user_question.hpp"
#include "core/wire/classifier_report.hpp"
#include "core/wire/compaction_bodies.hpp"
#include "core/wire/feedback_bodies.hpp"
#include "core/wire/goal_bodies.hpp"
#include "core/wire/interrogative_response.hpp"
#include "core/wire/lsp_status.hpp"
#include "core/wire/mcp_oauth_bodies.hpp"
#include "core/wire/plugin_status.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/reload_report.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/state_entries.hpp"
#include "core/wire/switch_bodies.hpp"
#include "core/wire/tui_attachment.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "core/wire/wire_test_support.hpp"

namespace ow::core {
namespace {

template <class... T>
std::vector<const rl::TypeOps*> roots() {
  return {&rl::ops_of<T>()...};
}

std::vector<const rl::TypeOps*> all_bodies() {
  auto a = roots<ErrorBody, UnauthorizedResponse, HealthResponse, VersionResponse, TerminateResponse, PromptRequest,
                 PromptAccepted, PreUserPromptDenied, EditFormatLockedResponse, PendingTurnInputRequest,
                 PendingTurnInputAccepted, QueueRevisionConflictResponse, TurnCancelRequest, TurnCancelAccepted,
                 BackgroundToolAccepted, LocalShellRequest, LocalShellResponse, NotificationAutodrainRequest,
                 NotificationAutodrainResponse, CompactRequest, CompactAccepted, CompactionMethod, RewindRequest,
                 RewindAccepted, InterrogativeResponseRequest, InterrogativeResponseAccepted, AskUserQuestionPayload,
                 AdventurousHandoffResponse, PermissionMonitorRequest, PermissionMonitorResponse>();
  auto b = roots<PermissionClassifierUnsureReportV1, AvailableModelEntry, ModelGroupCatalogV1, ActiveCooldown,
                 SubagentBackoffEntry, TestRuleStat, UsageSource, FlagEntry, SourceControlKind,
                 GoalDriverLimitsSnapshot, SymlinkWarningInfo, SkillLoadWarningInfo, ConfigPrecedenceWarningInfo,
                 ProviderNoticeInfo, McpServerStatusEntry, ReloadResponse, ModelRequest, FacetRequest,
                 ModelSwitchResponse, FacetSwitchResponse, ModelConflictResponse, LspStatusResponse>();
  auto c = roots<McpOAuthStartRequest, McpOAuthStartResponse, McpOAuthCallbackRequest, McpOAuthCallbackResponse,
                 PluginsStatusResponse, ToolsEffectiveResponse, TuiAttachClaimRequest, TuiAttachClaimResponse,
                 TuiAttachHeartbeatRequest, TuiAttachHeartbeatResponse, TuiAttachmentSnapshotResponse,
                 TuiAttachmentConflictResponse, GoalSetRequest, GoalSetResponse, GoalStatusResponse,
                 GoalLifecycleResponse, GoalClearQueued, GoalResumeQueued, TodoDeleteConflictResponse,
                 SessionTitleRequest, SessionTitleResponse, SessionStarResponse, ClientContextRequest,
                 ClientContextResponse, FileCatalogResponse, VfsIndexResponse, VfsContentResponse, HistoryItemMeta,
                 FeedbackReportRequestV1, FeedbackReportResponseV1, FeedbackDaemonLogMetaV1>();
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

TEST(WireRegistry, DeclarationsAreConsistent) {
  const auto all = all_bodies();
  const auto problems = rl::check_declarations(all);
  std::string joined;
  for (const auto& p : problems) joined += p + "\n";
  EXPECT_TRUE(problems.empty()) << joined;
}

TEST(WireRegistry, ComponentsNamedByTypeName) {
  const auto all = all_bodies();
  const auto doc = rl::openapi_components(all);
  const auto& schemas = doc.at("schemas").as_object();
  for (const rl::TypeOps* t : all) EXPECT_TRUE(schemas.contains(t->schema_name())) << t->schema_name();
  // Referenced identifiers are components of their own.
  for (const char* name : {"SessionId", "PromptId", "RevisionString", "CompactionId", "TuiAttachmentLeaseId",
                           "ClientOperationContextV1", "ClientOperationResultV1", "CurrentGoal", "GoalId",
                           "TodoStatus", "ToolExposurePlan", "PluginHealthSnapshot", "ReasoningEffort",
                           "SelectionTargetV1", "ModelGroupName", "PersistenceTarget", "PlanHandoffDecision",
                           "AskUserQuestionReply", "FeedbackAttachmentBytes", "FlagMode"})
    EXPECT_TRUE(schemas.contains(name)) << name;
  // Components of this module never carry these keywords (property names aside).
  std::vector<std::string> found;
  std::function<void(const boost::json::value&, const std::string&, bool)> walk =
      [&](const boost::json::value& v, const std::string& path, bool property_map) {
        if (const auto* o = v.if_object()) {
          for (const auto& kv : *o) {
            const std::string key(kv.key());
            if (!property_map && (key == "example" || key == "examples" || key == "default" || key == "title" ||
                                  key == "deprecated" || key == "readOnly" || key == "writeOnly"))
              found.push_back(path + "/" + key);
            walk(kv.value(), path + "/" + key, !property_map && key == "properties");
          }
        } else if (const auto* a = v.if_array()) {
          for (const auto& e : *a) walk(e, path + "/[]", false);
        }
      };
  for (const rl::TypeOps* t : all) walk(schemas.at(t->schema_name()), std::string(t->schema_name()), false);
  std::string joined;
  for (const auto& f : found) joined += f + "\n";
  EXPECT_TRUE(found.empty()) << joined;
}

TEST(WireRegistry, EventRecordsHaveJsonSchemas) {
  const auto event_types =
      roots<ClassifierPermissivenessLevel, ClassifierRiskLevel, ClassifierRiskLevelTolerantV1,
            ClassifierPermissivenessLevelTolerantV1, PermissionClassifierUnsureReportV1, UsageSource, ModelLocator,
            ReloadResponse, ReloadSubsystem, AskUserQuestion, AskUserQuestionMode, AskUserQuestionOption,
            AskUserQuestionPayload, ClarificationOption, PromptImagePart, ClassifierOutcome, PermissionMonitor,
            PersistenceTarget, ClassifierGroupRef, UnknownClassifierRef, ClassifierExplanation,
            ResolvedPromptReference, ClassifierModelSelection, CompactionMethod>();
  for (const rl::TypeOps* t : event_types) {
    const auto doc = rl::json_schema_document(*t);
    EXPECT_EQ(doc.at("title").as_string(), t->schema_name());
  }
}

}  // namespace
}  // namespace ow::core
