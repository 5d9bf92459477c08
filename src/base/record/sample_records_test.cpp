// Field tables of the test records (see sample_records.hpp).
#include "base/record/sample_records.hpp"

#include "base/record/define.hpp"

namespace ow::rl::sample {

OW_RL_DEFINE(ThinkingRunDuration,
  record<ThinkingRunDuration>("ThinkingRunDuration",
    doc("How long one run of thinking blocks took."),
    field<&ThinkingRunDuration::first_block_index>("first_block_index"),
    field<&ThinkingRunDuration::duration_ms>("duration_ms", doc("Wall time in milliseconds."))))

OW_RL_DEFINE(UserKind,
  string_enum<UserKind>("UserKind",
    doc("Who wrote a user message."),
    value(UserKind::human, "human"),
    value(UserKind::harness, "harness")))

OW_RL_DEFINE(Open<TurnOutcome>,
  open_enum<TurnOutcome>("TurnOutcome",
    doc("How a main-session turn ended."),
    value(TurnOutcome::completed, "completed"),
    value(TurnOutcome::cancelled, "cancelled"),
    value(TurnOutcome::errored, "errored")))

OW_RL_DEFINE(Policies,
  record<Policies>("Policies",
    field<&Policies::id>("id"),
    field<&Policies::note>("note"),
    field<&Policies::exit_code>("exit_code", null_when_absent),
    field<&Policies::non_interactive>("non_interactive", skip_if_false),
    field<&Policies::max_denials>("max_denials", default_on_read),
    field<&Policies::surfaces>("surfaces", skip_if_empty),
    field<&Policies::metadata>("metadata", skip_if_json_null),
    field<&Policies::kind>("kind", skip_if_equal<UserKind::human>),
    field<&Policies::emitted_at>("emitted_at", default_on_read),
    field<&Policies::outcome>("outcome", default_on_read)))

OW_RL_DEFINE(Event,
  tagged_union<&Event::v>("Event",
    alt<0>("reload_queued", "ReloadQueued", unit,
      doc("A reload was accepted.")),
    alt<1>("plugin_registered", "PluginRegistered", alias("extension_registered"),
      field<&Event::PluginRegistered::name>("name"),
      field<&Event::PluginRegistered::port>("port")),
    alt<2>("notification", "Notification", alias("reminder"),
      field<&Event::Notification::notifications>("notifications"),
      field<&Event::Notification::emitted_at>("emitted_at", default_on_read)),
    alt<3>("unknown", "Unknown", unit, catch_all)))

OW_RL_DEFINE(Decision,
  record<Decision>("Decision", deny_unknown_fields,
    field<&Decision::explanation>("explanation", alias("reason")),
    field<&Decision::user_permissiveness_level>("user_permissiveness_level", alias("user_authorization_level")),
    field<&Decision::priority>("priority", default_on_read)))

OW_RL_DEFINE(HookBlock,
  record<HookBlock>("HookBlock",
    field<&HookBlock::hook_name>("hook_name"),
    field<&HookBlock::exit_code>("exit_code"),
    field<&HookBlock::reason>("reason"),
    field<&HookBlock::detail>("detail", default_absent),
    field<&HookBlock::code>("code", null_when_absent, default_absent)))

OW_RL_DEFINE(Monitor,
  tagged_union<&Monitor::v>("Monitor", tag("kind"), deny_unknown_fields, error_name("MonitorWire"),
    alt<0>("standard", "Standard"),
    alt<1>("classifier", "Classifier",
      field<&Monitor::Classifier::classifier_rules>("classifier_rules"))))

OW_RL_DEFINE(ToolError,
  externally_tagged<&ToolError::v>("ToolError",
    alt<0>("file_not_found", "FileNotFound", unit),
    alt<1>("unavailable", "Unavailable",
      field<&ToolError::Unavailable::reason>("reason")),
    alt<2>("slow", "Slow", newtype_of<ThinkingRunDuration>)))

OW_RL_DEFINE(HostError,
  externally_tagged<&HostError::v>("HostError",
    alt<0>("denied", "Denied", unit),
    alt<1>("timeout", "Timeout", unit, doc("The request timed out.")),
    alt<2>("network_error", "NetworkError",
      doc("Transport failure (connection\nrefused, DNS, TLS)."),
      field<&HostError::NetworkError::message>("message")),
    alt<3>("http_status", "HttpStatus",
      field<&HostError::HttpStatus::status>("status"))))

OW_RL_DEFINE(RiskLevel,
  string_enum<RiskLevel>("RiskLevel",
    value(RiskLevel::low, "low", doc("Read-only.")),
    value(RiskLevel::medium, "medium"),
    value(RiskLevel::high, "high")))

OW_RL_DEFINE(RiskTolerant,
  untagged<&RiskTolerant::v>("RiskTolerant", error_name("Wire"),
    doc("A known level, or any other text kept verbatim."),
    alt<0>("Known", "Known", newtype_of<RiskLevel>),
    alt<1>("Unknown", "Unknown", newtype_of<std::string>)))

OW_RL_DEFINE(FailureReason,
  tagged_union<&FailureReason::v>("FailureReason",
    alt<0>("provider", "Provider", field<&FailureReason::Provider::message>("message")),
    alt<1>("timeout", "Timeout", field<&FailureReason::Timeout::after_ms>("after_ms")),
    alt<2>("canceled", "Canceled", unit)))

OW_RL_DEFINE(Big,
  record<Big>("Big",
    field<&Big::text>("text"),
    field<&Big::numbers>("numbers")))

OW_RL_DEFINE(DaemonEvent,
  tagged_union<&DaemonEvent::v>("DaemonEvent",
    alt<0>("turn_failed", "TurnFailed",
      field<&DaemonEvent::TurnFailed::session>("session"),
      field<&DaemonEvent::TurnFailed::reason>("reason")),
    alt<1>("big", "Big",
      field<&Big::text>("text"),
      field<&Big::numbers>("numbers"))))

OW_RL_DEFINE(Wrapped,
  tagged_union<&Wrapped::v>("Wrapped",
    alt<0>("monitor", "Monitor", newtype_of<Monitor>),
    alt<1>("duration", "Duration", newtype_of<ThinkingRunDuration>)))

OW_RL_DEFINE(MonitorRequest,
  record<MonitorRequest>("MonitorRequest",
    field<&MonitorRequest::monitor>("monitor", flatten),
    field<&MonitorRequest::operation_context>("operation_context")))

OW_RL_DEFINE(Everything,
  record<Everything>("Everything",
    field<&Everything::data>("data", openapi_schema(R"({"type":"string","format":"binary"})")),
    field<&Everything::at>("at"),
    field<&Everything::ts>("ts", with(timestamp_offset_style)),
    field<&Everything::event>("event"),
    field<&Everything::providers>("providers"),
    field<&Everything::weights>("weights"),
    field<&Everything::project_path>("project_path"),
    field<&Everything::input>("input", doc("Any JSON.")),
    field<&Everything::threshold>("threshold"),
    field<&Everything::retry>("retry"),
    field<&Everything::version>("version"),
    field<&Everything::count>("count", with(usize_ops)),
    field<&Everything::big>("big")))

}  // namespace ow::rl::sample
