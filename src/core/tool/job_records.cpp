// Field tables of the job records, with the open readers of job kinds and statuses.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/tool/job_snapshot.hpp"

namespace ow::core {

OW_RL_DEFINE(KnownJobKind,
  string_enum<KnownJobKind>("KnownJobKind",
    value(KnownJobKind::Shell, "shell"),
    value(KnownJobKind::ToolFlow, "tool_flow"),
    value(KnownJobKind::Subagent, "subagent"),
    value(KnownJobKind::Service, "service")))

OW_RL_DEFINE(KnownJobStatus,
  tagged_union<&KnownJobStatus::v>("KnownJobStatus", tag("status"),
    alt<0>("reserved", "Reserved", unit),
    alt<1>("running", "Running", unit),
    alt<2>("queued", "Queued", unit),
    alt<3>("completed", "Completed",
      field<&job_status::Completed::exit_code>("exit_code"),
      field<&job_status::Completed::timed_out_after_secs>("timed_out_after_secs")),
    alt<4>("failed", "Failed",
      field<&job_status::Failed::error>("error")),
    alt<5>("cancelled", "Cancelled", unit)))

namespace {

constexpr std::string_view kKnownKinds[] = {"shell", "tool_flow", "subagent", "service"};
constexpr std::string_view kKnownStatuses[] = {"reserved", "running", "queued", "completed", "failed", "cancelled"};

boost::json::array names_array(std::span<const std::string_view> names) {
  boost::json::array a;
  for (auto n : names) a.emplace_back(n);
  return a;
}

class JobKindOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& kind = *static_cast<const JobKind*>(v);
    if (auto known = kind.known()) {
      rl::ops_of<KnownJobKind>().write(&*known, s);
    } else {
      s.str(std::get<std::string>(kind.v));
    }
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::string) rl::fail("job kind must be a string kind", n);
    auto& out = *static_cast<JobKind*>(v);
    for (std::size_t i = 0; i < std::size(kKnownKinds); ++i) {
      if (kKnownKinds[i] == n.as_string()) {
        out = static_cast<KnownJobKind>(i);
        return;
      }
    }
    out = JobKind::unrecognized(std::string(n.as_string()));
  }
  std::string_view schema_name() const override { return "JobKind"; }
  boost::json::value schema(rl::SchemaGen& g) const override {
    boost::json::object unknown{{"type", "string"},
                                {"description", "An unrecognized kind from a newer daemon."},
                                {"not", boost::json::object{{"enum", names_array(kKnownKinds)}}}};
    return boost::json::object{
        {"oneOf", boost::json::array{g.ref_or_inline(rl::ops_of<KnownJobKind>()), std::move(unknown)}}};
  }
};

class JobStatusOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& status = *static_cast<const JobStatus*>(v);
    if (auto known = status.known()) {
      rl::ops_of<KnownJobStatus>().write(&*known, s);
      return;
    }
    s.begin_map(1);
    s.str("status");
    s.str(std::get<JobStatus::Unknown>(status.v).status);
    s.end_map();
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    constexpr std::string_view kNoStatus = "job status must contain a string status";
    const boost::json::value dom = rl::dom_from_node(n);
    const boost::json::object* object = dom.if_object();
    if (!object) rl::fail(std::string(kNoStatus), n);
    const boost::json::value* status = object->if_contains("status");
    if (!status || !status->is_string()) rl::fail(std::string(kNoStatus), n);
    auto& out = *static_cast<JobStatus*>(v);
    const std::string_view text(status->as_string());
    for (std::string_view known : kKnownStatuses) {
      if (known != text) continue;
      auto read = rl::try_from_value<KnownJobStatus>(dom);
      if (!read) rl::fail_at_end(read.error().message, n);
      out = JobStatus::from_known(std::move(*read));
      return;
    }
    out.v = JobStatus::Unknown{std::string(text)};
  }
  std::string_view schema_name() const override { return "JobStatus"; }
  boost::json::value schema(rl::SchemaGen& g) const override {
    boost::json::object status{{"type", "string"},
                               {"description", "An unrecognized status from a newer daemon."},
                               {"not", boost::json::object{{"enum", names_array(kKnownStatuses)}}}};
    boost::json::object unknown{{"type", "object"},
                                {"description", "The lifecycle status of a background job."},
                                {"required", boost::json::array{"status"}},
                                {"properties", boost::json::object{{"status", std::move(status)}}}};
    return boost::json::object{
        {"oneOf", boost::json::array{g.ref_or_inline(rl::ops_of<KnownJobStatus>()), std::move(unknown)}}};
  }
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<JobKind>) {
  static const JobKindOps ops;
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<JobStatus>) {
  static const JobStatusOps ops;
  return ops;
}

OW_RL_DEFINE(ParentRef,
  tagged_union<&ParentRef::v>("ParentRef",
    alt<0>("subagent", "Subagent",
      field<&ParentRef::Subagent::handle>("handle"))))

OW_RL_DEFINE(JobOutputChannel,
  string_enum<JobOutputChannel>("JobOutputChannel",
    value(JobOutputChannel::Stdout, "stdout"),
    value(JobOutputChannel::Stderr, "stderr")))

OW_RL_DEFINE(JobOutputChannelSnapshot,
  record<JobOutputChannelSnapshot>("JobOutputChannelSnapshot",
    field<&JobOutputChannelSnapshot::channel>("channel"),
    field<&JobOutputChannelSnapshot::available>("available", default_on_read),
    field<&JobOutputChannelSnapshot::bytes>("bytes"),
    field<&JobOutputChannelSnapshot::tail>("tail"),
    field<&JobOutputChannelSnapshot::path>("path")))

OW_RL_DEFINE(JobOutputPage,
  record<JobOutputPage>("JobOutputPage",
    field<&JobOutputPage::handle>("handle"),
    field<&JobOutputPage::channel>("channel"),
    field<&JobOutputPage::offset>("offset"),
    field<&JobOutputPage::limit>("limit"),
    field<&JobOutputPage::total>("total"),
    field<&JobOutputPage::content>("content")))

OW_RL_DEFINE(SnapshotRetryWait,
  record<SnapshotRetryWait>("SnapshotRetryWait",
    doc("A pending provider retry for a running subagent, as shown on job\nsnapshots."),
    field<&SnapshotRetryWait::attempt>("attempt", doc("The retry attempt number this wait precedes (1-based).")),
    field<&SnapshotRetryWait::max_retries>("max_retries",
      doc("The maximum number of retries configured for the provider.")),
    field<&SnapshotRetryWait::delay_ms>("delay_ms",
      doc("How long Ostrawind waits before resending, in milliseconds.")),
    field<&SnapshotRetryWait::error_type>("error_type", doc("The classified error type tag of the failed attempt.")),
    field<&SnapshotRetryWait::error_summary>("error_summary",
      doc("A bounded summary of the failed attempt's error."))))

OW_RL_DEFINE(JobSnapshotCurrentTool,
  record<JobSnapshotCurrentTool>("JobSnapshotCurrentTool",
    doc("The in-flight tool call shown for a running subagent on job snapshots."),
    field<&JobSnapshotCurrentTool::tool_name>("tool_name", doc("Name of the executing tool.")),
    field<&JobSnapshotCurrentTool::brief>("brief",
      doc("Bounded hint of what the call is doing: the shell command when the\n"
          "input carries one, otherwise a compact serialization of the input.\n"
          "Absent when no useful brief could be derived.")),
    field<&JobSnapshotCurrentTool::started_at>("started_at",
      doc("When the executing call's assistant message was emitted. This stamps\n"
          "the moment the tool batch was persisted (before permission waits and\n"
          "execution), so for multi-call batches it predates later queued calls;\n"
          "treat it as an advisory display timestamp, not a per-call timer."))))

OW_RL_DEFINE(JobSnapshot,
  record<JobSnapshot>("JobSnapshot",
    field<&JobSnapshot::handle>("handle"),
    field<&JobSnapshot::tool_name>("tool_name"),
    field<&JobSnapshot::kind>("kind"),
    field<&JobSnapshot::parent>("parent"),
    field<&JobSnapshot::status>("status"),
    field<&JobSnapshot::created_at>("created_at"),
    field<&JobSnapshot::started_at>("started_at"),
    field<&JobSnapshot::updated_at>("updated_at"),
    field<&JobSnapshot::ended_at>("ended_at"),
    field<&JobSnapshot::expiring>("expiring", default_on_read),
    field<&JobSnapshot::output_channels>("output_channels", default_on_read),
    field<&JobSnapshot::subagent_handle>("subagent_handle"),
    field<&JobSnapshot::subagent_type>("subagent_type"),
    field<&JobSnapshot::model>("model"),
    field<&JobSnapshot::model_group>("model_group",
      doc("For group-routed subagents: the model group name the job's model was\n"
          "selected from (`@mg:` display is client-side). Updated live when the\n"
          "route fails over to another member.")),
    field<&JobSnapshot::reasoning_effort>("reasoning_effort"),
    field<&JobSnapshot::model_selection>("model_selection",
      doc("Complete model selection for a subagent job in canonical `model(effort)[key=value,...]` form. "
          "Present when the selected model includes request options in brackets.")),
    field<&JobSnapshot::last_activity_at>("last_activity_at",
      doc("Wall-clock timestamp of the last provider chunk, tool-call dispatch,\n"
          "tool result, or agent-loop iteration for a subagent. Absent for\n"
          "non-subagent jobs or jobs that have never started streaming.")),
    field<&JobSnapshot::stalled>("stalled", default_on_read,
      doc("Whether a running subagent has been idle beyond the stall threshold\n"
          "(wall-clock). Always false for non-subagent and non-running jobs.")),
    field<&JobSnapshot::service_state>("service_state",
      doc("Live service state for `JobKind::Service` jobs. Absent for other kinds.")),
    field<&JobSnapshot::copy_url>("copy_url",
      doc("Optional URL associated with a `shell_service` job. When present, the\n"
          "TUI sidebar renders a clickable \xF0\x9F\x94\x97 emoji that copies the URL via OSC-52 only while the "
          "service is running.\n"
          "Absent for all non-service jobs and services started without `copy_url`.")),
    field<&JobSnapshot::command_line>("command_line", doc("Shell/service command line shown in job details.")),
    field<&JobSnapshot::subagent_progress>("subagent_progress",
      doc("Latest rendered progress ledger for a subagent.")),
    field<&JobSnapshot::subagent_progress_header>("subagent_progress_header",
      doc("Bounded subagent detail header: the latest rendered progress ledger\n"
          "with the completed list limited to the most recent items (see the\n"
          "daemon's `progress_update::format_progress_ledger_header`). Additive\n"
          "optional field; older snapshots deserialize without it, and clients\n"
          "fall back to `subagent_progress` when absent.")),
    field<&JobSnapshot::subagent_activity>("subagent_activity",
      doc("Bounded recent activity summary for a subagent.")),
    field<&JobSnapshot::provider_attempt>("provider_attempt",
      doc("Monotonic provider attempt ordinal for the running subagent's\n"
          "current turn. Absent for non-subagent jobs and non-running jobs.")),
    field<&JobSnapshot::first_chunk_pending>("first_chunk_pending",
      doc("Whether the running subagent's current provider attempt is still\n"
          "waiting for its first response. Absent for non-subagent jobs and\n"
          "non-running jobs.")),
    field<&JobSnapshot::first_turn_started_at>("first_turn_started_at",
      doc("When the running subagent's current turn sent its first provider\n"
          "request. Absent for non-subagent jobs and non-running jobs.")),
    field<&JobSnapshot::retry_wait>("retry_wait",
      doc("Provider retry state while a running subagent waits to resend a\n"
          "failed provider request. Absent when no retry is in flight.")),
    field<&JobSnapshot::current_tool>("current_tool",
      doc("The tool call a running subagent is executing right now. Absent when\n"
          "no tool call is in flight or the job is not a running subagent."))))

OW_RL_DEFINE(JobSummaryV1,
  record<JobSummaryV1>("JobSummaryV1",
    field<&JobSummaryV1::handle>("handle"),
    field<&JobSummaryV1::name>("name"),
    field<&JobSummaryV1::tool_name>("tool_name"),
    field<&JobSummaryV1::kind>("kind"),
    field<&JobSummaryV1::parent>("parent", null_when_absent),
    field<&JobSummaryV1::status>("status"),
    field<&JobSummaryV1::created_at>("created_at"),
    field<&JobSummaryV1::started_at>("started_at", null_when_absent),
    field<&JobSummaryV1::updated_at>("updated_at"),
    field<&JobSummaryV1::ended_at>("ended_at", null_when_absent),
    field<&JobSummaryV1::expiring>("expiring"),
    field<&JobSummaryV1::subagent_handle>("subagent_handle", null_when_absent),
    field<&JobSummaryV1::subagent_type>("subagent_type", null_when_absent),
    field<&JobSummaryV1::stalled>("stalled"),
    field<&JobSummaryV1::service_state>("service_state", null_when_absent),
    field<&JobSummaryV1::copy_url>("copy_url", null_when_absent)))

OW_RL_DEFINE(JobResultResponse,
  record<JobResultResponse>("JobResultResponse",
    doc("Retained result for a terminal background job, served read-only to\n"
        "clients. Carries the model-facing `ToolOutput` content without the\n"
        "tool-internal state deltas, which are never exposed over the wire."),
    field<&JobResultResponse::handle>("handle"),
    field<&JobResultResponse::status>("status"),
    field<&JobResultResponse::content>("content"),
    field<&JobResultResponse::is_error>("is_error")))

}  // namespace ow::core
