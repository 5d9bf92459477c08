#include "client/testing/daemon_operations.hpp"

#include <optional>
#include <type_traits>

namespace ow::client::testing {
namespace {

template <class T>
std::string outcome(const std::expected<T, TuiTransportError>& result, std::function<std::string(const T&)> ok = {}) {
  if (!result) return result.error().display();
  return ok ? ok(*result) : std::string("ok");
}
template <class T>
  requires std::is_void_v<T>
std::string outcome(const std::expected<void, TuiTransportError>& result) {
  return result ? std::string("ok") : result.error().display();
}

}  // namespace

core::TuiAttachmentLeaseId lease() { return *core::TuiAttachmentLeaseId::parse("6f0c3c8e-2a4b-4c1d-9e7f-0123456789ab"); }
core::InterrogativeId interrogative() { return *core::InterrogativeId::parse("1f0c3c8e-2a4b-4c1d-9e7f-0123456789ab"); }
core::CompactionId compaction() { return *core::CompactionId::parse("2f0c3c8e-2a4b-4c1d-9e7f-0123456789ab"); }

// Each operation as one call whose outcome is a line: "ok" (or a summary), or the error text.
const std::map<std::string, Op>& operations() {
  static const std::map<std::string, Op> ops = {
      {"prompt", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.prompt("hi", {});
         co_return outcome<core::PromptAccepted>(co_await std::move(task));
       }},
      {"cancel_turn", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.cancel_turn();
         co_return outcome<core::TurnCancelAccepted>(co_await std::move(task));
       }},
      {"dequeue", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.dequeue_newest_turn_input();
         co_return outcome<core::PendingTurnInputSnapshot>(co_await std::move(task));
       }},
      {"background", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.background_current_tool();
         co_return outcome<core::BackgroundToolAccepted>(co_await std::move(task));
       }},
      {"respond", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         core::InterrogativeResponse response{core::InterrogativeResponse::PermissionAnswer{true, std::nullopt}};
         auto task = t.interrogative_respond(interrogative(), response);
         co_return outcome<void>(co_await std::move(task));
       }},
      {"compact", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.compact_with_guidance("  keep the tests  ");
         co_return outcome<core::CompactAccepted>(co_await std::move(task));
       }},
      {"compact_blank", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.compact_with_guidance("   ");
         co_return outcome<core::CompactAccepted>(co_await std::move(task));
       }},
      {"cancel_compact", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.cancel_compact(compaction());
         co_return outcome<void>(co_await std::move(task));
       }},
      {"clear_context", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.clear_context();
         co_return outcome<void>(co_await std::move(task));
       }},
      {"reset_shell", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.reset_shell();
         co_return outcome<void>(co_await std::move(task));
       }},
      {"rewind", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.rewind(core::RewindRequest{});
         co_return outcome<core::RewindAccepted>(co_await std::move(task));
       }},
      {"local_shell", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.local_shell("ls -a", true);
         co_return outcome<core::LocalShellResponse>(co_await std::move(task));
       }},
      {"set_goal", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.set_goal("ship it");
         co_return outcome<core::GoalSetResponse>(co_await std::move(task));
       }},
      {"pause_goal", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.pause_goal();
         co_return outcome<core::GoalLifecycleResponse>(co_await std::move(task));
       }},
      {"resume_goal", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.resume_goal();
         co_return outcome<GoalResumeOutcome>(co_await std::move(task), [](const GoalResumeOutcome& o) {
           return std::string(o.v.index() == 0 ? "resumed" : "queued");
         });
       }},
      {"clear_goal", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.clear_goal();
         co_return outcome<std::optional<core::GoalClearQueued>>(
             co_await std::move(task),
             [](const std::optional<core::GoalClearQueued>& q) { return std::string(q ? "queued" : "cleared"); });
       }},
      {"delete_todo", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.delete_todo(7);
         co_return outcome<void>(co_await std::move(task));
       }},
      {"jobs_window", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         core::JobsWindowRequestV1 request;
         request.offset = 5;
         request.limit = 20;
         request.filter = core::JobsWindowFilter::Active;
         request.include_snapshots = false;
         request.anchor = "job 1";
         request.folded = {"a/b", "c"};
         request.search = "grep&sed";
         auto task = t.list_jobs_window(request);
         co_return outcome<core::JobsWindowResponseV1>(co_await std::move(task));
       }},
      {"jobs_window_plain", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.list_jobs_window({});
         co_return outcome<core::JobsWindowResponseV1>(co_await std::move(task));
       }},
      {"get_job", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_job("a/b?c#d");
         co_return outcome<core::JobSnapshot>(co_await std::move(task));
       }},
      {"job_output", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_job_output("j1", core::JobOutputChannel::Stderr, 10, std::nullopt);
         co_return outcome<core::JobOutputPage>(co_await std::move(task));
       }},
      {"job_result", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_job_result("j1");
         co_return outcome<core::JobResultResponse>(co_await std::move(task));
       }},
      {"cancel_job", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.cancel_job("j1");
         co_return outcome<void>(co_await std::move(task));
       }},
      {"history", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_history(std::nullopt, 50);
         co_return outcome<core::SessionHistorySnapshot>(co_await std::move(task));
       }},
      {"subagent_history", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_subagent_history_windowed("agent-1", 2, 3);
         co_return outcome<SubagentHistoryWindow>(
             co_await std::move(task), [](const SubagentHistoryWindow& w) {
               return std::to_string(w.messages.size()) + " messages" + (w.truncated ? ", truncated" : "");
             });
       }},
      {"model", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.model("big");
         co_return outcome<void>(co_await std::move(task));
       }},
      {"facet", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.facet("plan");
         co_return outcome<void>(co_await std::move(task));
       }},
      {"model_options", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.model_options(core::ModelOptionMutation{});
         co_return outcome<void>(co_await std::move(task));
       }},
      {"reload", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.reload();
         co_return outcome<core::ReloadResponse>(co_await std::move(task));
       }},
      {"enable_mcp", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.enable_mcp_server("my server");
         co_return outcome<void>(co_await std::move(task));
       }},
      {"report_feedback", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.report_feedback(core::FeedbackReportRequestV1{});
         co_return outcome<core::FeedbackReportResponseV1>(co_await std::move(task));
       }},
      {"daemon_log", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_feedback_daemon_log_meta();
         co_return outcome<core::FeedbackDaemonLogMetaV1>(co_await std::move(task));
       }},
      {"artifact_session_full", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_feedback_artifact("art/1", "v1", core::FeedbackArtifactKindKnown::main_session,
                                              ArtifactRetrievalMode::full, std::nullopt);
         co_return outcome<std::string>(
             co_await std::move(task),
             [](const std::string& bytes) { return "bytes " + bytes; });
       }},
      {"artifact_unknown_kind", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_feedback_artifact("art", "v1", rl::Open<core::FeedbackArtifactKindKnown>::unknown("pcap"),
                                              ArtifactRetrievalMode::snapshot, "corr-9");
         co_return outcome<std::string>(
             co_await std::move(task),
             [](const std::string& bytes) { return "bytes " + bytes; });
       }},
      {"artifact_zstd", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_feedback_artifact("art", "v1", core::FeedbackArtifactKindKnown::daemon_log,
                                              ArtifactRetrievalMode::zstd, std::nullopt);
         co_return outcome<std::string>(
             co_await std::move(task),
             [](const std::string& bytes) { return "bytes " + bytes; });
       }},
      {"state", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_state();
         co_return outcome<core::SessionStateSnapshot>(co_await std::move(task));
       }},
      {"files", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.list_files(false, "src dir", std::nullopt, 5);
         co_return outcome<core::FileCatalogResponse>(
             co_await std::move(task),
             [](const core::FileCatalogResponse& r) { return std::to_string(r.files.size()) + " files"; });
       }},
      {"lsp", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_lsp_status();
         co_return outcome<core::LspStatusResponse>(co_await std::move(task));
       }},
      {"version", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.get_version();
         co_return outcome<core::VersionResponse>(co_await std::move(task),
                                                  [](const core::VersionResponse& v) { return "version " + v.version; });
       }},
      {"heartbeat", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         core::TuiAttachHeartbeatRequest request{.lease_id = lease(), .pid = 42, .process_start_token = 9};
         auto task = t.heartbeat_tui_attachment(request);
         co_return outcome<core::TuiAttachHeartbeatResponse>(co_await std::move(task));
       }},
      {"release", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.release_tui_attachment(lease());
         co_return outcome<void>(co_await std::move(task));
       }},
      {"terminate", [](ProductionDaemonTransport t) -> rt::Task<std::string> {
         auto task = t.terminate();
         co_return outcome<void>(co_await std::move(task));
       }},
  };
  return ops;
}

}  // namespace ow::client::testing
