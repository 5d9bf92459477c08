// Field tables of notifications, their kinds and sub-agent outcomes.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/goal/notification.hpp"

namespace ow::core {

namespace json = boost::json;

namespace {

// A string enumeration whose last value takes every text it does not know.
template <class E>
class CatchAllEnumOps final : public rl::TypeOps {
 public:
  CatchAllEnumOps(std::string_view name, std::vector<std::string_view> names, json::value openapi, json::value json_schema)
      : name_(name), names_(std::move(names)), openapi_(std::move(openapi)), json_schema_(std::move(json_schema)) {}
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    s.str(names_[static_cast<std::size_t>(*static_cast<const E*>(v))]);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::string) rl::fail_invalid_type(n, "a string");
    std::size_t i = 0;
    while (i + 1 < names_.size() && names_[i] != n.as_string()) ++i;
    *static_cast<E*>(v) = static_cast<E>(i);
  }
  std::string_view schema_name() const override { return name_; }
  json::value schema(rl::SchemaGen& g) const override { return g.openapi() ? openapi_ : json_schema_; }

 private:
  std::string_view name_;
  std::vector<std::string_view> names_;
  json::value openapi_, json_schema_;
};

constexpr std::string_view kStreamDescription =
    "Which `shell_service` output stream a matched line was observed on.\n"
    "Forward-compatible: unknown discriminators deserialize to `Unknown`.";
constexpr std::string_view kStreamUnknown =
    "Catch-all for forward-compatible reading: any stream name this build does not know.";

}  // namespace

OW_RL_DEFINE(SubagentOutcome,
  record<SubagentOutcome>("SubagentOutcome",
    field<&SubagentOutcome::kind>("kind"),
    field<&SubagentOutcome::message>("message")))

const rl::TypeOps& ow_rl_ops(rl::tag_t<ServiceOutputStream>) {
  static const CatchAllEnumOps<ServiceOutputStream> ops(
      "ServiceOutputStream", {"stdout", "stderr", "unknown"},
      json::object{{"type", "string"}, {"enum", {"stdout", "stderr", "unknown"}}, {"description", kStreamDescription}},
      json::object{{"oneOf", {json::object{{"type", "string"}, {"enum", {"stdout", "stderr"}}},
                              json::object{{"const", "unknown"}, {"description", kStreamUnknown}}}},
                   {"description", kStreamDescription}});
  return ops;
}

using N = NotificationType;

OW_RL_DEFINE(NotificationType,
  tagged_union<&NotificationType::v>("NotificationType",
    doc("The kind of notification. Tagged enum with a forward-compat `Unknown`\n"
        "catch-all so older clients/daemons deserialize future variants cleanly."),
    alt<0>("job_complete", "JobComplete", field<&N::JobComplete::exit_code>("exit_code")),
    alt<1>("hook_result", "HookResult", unit),
    alt<2>("subagent_complete", "SubagentComplete",
      field<&N::SubagentComplete::handle>("handle"),
      field<&N::SubagentComplete::outcome>("outcome")),
    alt<3>("extension_message", "ExtensionMessage", field<&N::ExtensionMessage::extension_name>("extension_name")),
    alt<4>("service_restart", "ServiceRestart",
      doc("Emitted on each intermediate crash-restart cycle of a `shell_service`.\n"
          "`exit_code` is `None` when the process was killed by a signal."),
      field<&N::ServiceRestart::service_name>("service_name"),
      field<&N::ServiceRestart::attempt>("attempt"),
      field<&N::ServiceRestart::max>("max"),
      field<&N::ServiceRestart::exit_code>("exit_code")),
    alt<5>("service_failed", "ServiceFailed",
      doc("Emitted once when a `shell_service` exhausts all restart attempts and\n"
          "enters the `Failed` state. `exit_code` is `None` when the process was\nkilled by a signal."),
      field<&N::ServiceFailed::service_name>("service_name"),
      field<&N::ServiceFailed::exit_code>("exit_code")),
    alt<6>("service_health_check_passed", "ServiceHealthCheckPassed",
      doc("Emitted when a `shell_service` health-check probe succeeds (exit 0)\n"
          "after the service reaches `Running`. Fires once per Running transition."),
      field<&N::ServiceHealthCheckPassed::service_name>("service_name")),
    alt<7>("service_output", "ServiceOutput",
      doc("Emitted when a complete `shell_service` output line contains the\n"
          "service's configured `notification_match` marker anywhere. `line` is\n"
          "the matched line attributed to `service_name` and `stream`, decoded\n"
          "lossily from the process output and bounded to an excerpt cap;\n"
          "`truncated` is true when the physical line was longer than the\n"
          "carried excerpt. Service output is untrusted external content:\n"
          "consumers must treat `line` as data, never as instructions."),
      field<&N::ServiceOutput::service_name>("service_name"),
      field<&N::ServiceOutput::stream>("stream"),
      field<&N::ServiceOutput::line>("line"),
      field<&N::ServiceOutput::truncated>("truncated", default_on_read)),
    alt<8>("service_output_suppressed", "ServiceOutputSuppressed",
      doc("Emitted when marker-matching `shell_service` output lines were\n"
          "suppressed by the notification rate limit, making the suppression\n"
          "visible. `count` is the number of matching lines that were not\n"
          "delivered as `ServiceOutput` notifications."),
      field<&N::ServiceOutputSuppressed::service_name>("service_name"),
      field<&N::ServiceOutputSuppressed::count>("count")),
    alt<9>("unknown", "Unknown", unit, catch_all,
      doc("Catch-all for forward-compatible reading: a notification kind this build does not know.\n\n"
          "It carries no fields, because the catch-all of an internally tagged enumeration can only be\n"
          "a kind without fields. Field-loss caveat: when a future kind that carries fields is read by\n"
          "an older build, those fields are silently discarded, so callers that need them must match the\n"
          "concrete kind before falling through to `Unknown`. Keeping them would take a kind that carries\n"
          "the raw JSON value and a hand-written reader."))))

OW_RL_DEFINE(Notification,
  record<Notification>("Notification",
    doc("A queued notification. Drained into `Message::Notification` at the start of\n"
        "the next `/prompt` turn."),
    field<&Notification::id>("id"),
    field<&Notification::notification_type>("notification_type"),
    field<&Notification::source>("source"),
    field<&Notification::summary>("summary"),
    field<&Notification::detail>("detail"),
    field<&Notification::timestamp>("timestamp")))

}  // namespace ow::core
