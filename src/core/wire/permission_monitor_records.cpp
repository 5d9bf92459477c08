// Field tables of the permission monitor bodies, and the hand-written reader of the untagged
// classifier model selection.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/message/text_util.hpp"
#include "core/wire/permission_monitor.hpp"

namespace ow::core {

OW_RL_DEFINE(ModelLocator,
  record<ModelLocator>("ModelLocator", deny_unknown_fields,
    doc("A model addressed directly by provider and model identifier."),
    field<&ModelLocator::provider>("provider", doc("The configured provider this model runs on.")),
    field<&ModelLocator::provider_name>("provider_name",
      doc("The model identifier the system sends to that provider."))))

OW_RL_DEFINE(ClassifierGroupRef,
  record<ClassifierGroupRef>("ClassifierGroupRef",
    doc("A model-group identity used as a classifier selection.\n\n"
        "The payload form is `{\"group\": \"<name>\"}` so the two selection shapes are\n"
        "distinguishable on the wire without a tag."),
    field<&ClassifierGroupRef::group>("group", doc("Configured model-group name the classifier dispatches through."))))

OW_RL_DEFINE(UnknownClassifierRef,
  record<UnknownClassifierRef>("UnknownClassifierRef",
    doc("Labeled placeholder payload for a novel classifier-model selection shape."),
    field<&UnknownClassifierRef::unknown>("unknown",
      doc("Bounded label naming the unrecognized shape (its first unknown key)."))))

namespace {

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) next_char(text, i);
  return std::string(text.substr(0, i));
}

class SelectionOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  std::string_view schema_name() const override { return "ClassifierModelSelection"; }

  void write(const void* v, rl::Serializer& s) const override {
    const auto& sel = static_cast<const ClassifierModelSelection*>(v)->v;
    switch (sel.index()) {
      case 0: rl::ops_of<ModelLocator>().write(&std::get<0>(sel), s); break;
      case 1: rl::ops_of<ClassifierGroupRef>().write(&std::get<1>(sel), s); break;
      default: rl::ops_of<UnknownClassifierRef>().write(&std::get<2>(sel), s); break;
    }
  }

  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    if (n.kind() != rl::NodeKind::object) rl::fail_invalid_type(n, "classifier model selection");
    std::optional<std::string> provider, provider_name, unknown, other;
    std::optional<ModelGroupName> group;
    auto take_string = [&](std::optional<std::string>& slot, std::string_view key, std::size_t i) {
      if (slot) rl::fail("duplicate field `" + std::string(key) + "`", n.key_node(i));
      const rl::JsonNode value = n.value(i);
      if (value.kind() != rl::NodeKind::string) rl::fail_invalid_type(value, "a string");
      slot = std::string(value.as_string());
    };
    for (std::size_t i = 0; i < n.size(); ++i) {
      const std::string_view key = n.key(i);
      if (key == "provider") {
        take_string(provider, key, i);
      } else if (key == "provider_name") {
        take_string(provider_name, key, i);
      } else if (key == "unknown") {
        take_string(unknown, key, i);
        unknown = first_chars(*unknown, 64);
      } else if (key == "group") {
        if (group) rl::fail("duplicate field `group`", n.key_node(i));
        ModelGroupName g;
        rl::ops_of<ModelGroupName>().read(&g, n.value(i), c);
        group = std::move(g);
      } else if (!other) {
        other = first_chars(key, 64);
      }
    }
    auto& out = static_cast<ClassifierModelSelection*>(v)->v;
    const bool known_keys = provider || provider_name || group;
    if (group && (provider || provider_name))
      rl::fail("classifier_model selection must be either a locator (provider and provider_name) or a group "
               "(group), not both",
               n);
    if (!unknown && !other) {
      if (provider && provider_name && !group) {
        out = ModelLocator{*provider, *provider_name};
        return;
      }
      if (group && !provider && !provider_name) {
        out = ClassifierGroupRef{*group};
        return;
      }
      rl::fail("classifier_model selection requires either provider and provider_name or group", n);
    }
    if (known_keys || (unknown && other))
      rl::fail("classifier_model selection carries unknown fields alongside a known shape", n);
    out = UnknownClassifierRef{unknown ? *unknown : *other};
  }

  boost::json::value schema(rl::SchemaGen& g) const override {
    namespace json = boost::json;
    json::object unknown_ref = g.ref_or_inline(rl::ops_of<UnknownClassifierRef>()).as_object();
    unknown_ref["description"] =
        "A selection shape this build does not know. The payload record gives the\n"
        "variant its own object shape so it round-trips through the untagged form.\n"
        "Produced only by reading, never authored.";
    return json::object{
        {"oneOf", json::array{g.ref_or_inline(rl::ops_of<ModelLocator>()),
                              g.ref_or_inline(rl::ops_of<ClassifierGroupRef>()), std::move(unknown_ref)}},
        {"description",
         "Which model, or model group, judges tool calls in autonomous mode.\n\n"
         "- `Locator` addresses one provider model directly; no failover.\n"
         "- `Group` routes through a configured model group.\n"
         "- `Unknown` is a novel selection shape read from a newer peer, carrying a\n"
         "  bounded label.\n\n"
         "Known shapes are read strictly; a novel shape becomes `Unknown`. Display and\n"
         "replay consumers show the labeled placeholder; execution and mutation\n"
         "consumers refuse it. There is no silent fallback to a default model."}};
  }
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<ClassifierModelSelection>) {
  static const SelectionOps ops;
  return ops;
}

OW_RL_DEFINE(ClassifierRiskLevelTolerantV1,
  untagged<&ClassifierRiskLevelTolerantV1::v>("ClassifierRiskLevelTolerantV1",
    doc("Read-tolerant wrapper around [`ClassifierRiskLevel`] for display-only\n"
        "payloads. The derived reader of the closed type refuses unknown strings, and\n"
        "enumeration growth must not break event-stream consumers that render the\n"
        "payload. `Known` parses a defined value; `Unknown` captures a future value\n"
        "verbatim for generic rendering. A non-string value stays a hard error."),
    alt<0>("Known", "Known", newtype_of<ClassifierRiskLevel>),
    alt<1>("Unknown", "Unknown", newtype_of<std::string>)))

OW_RL_DEFINE(ClassifierPermissivenessLevelTolerantV1,
  untagged<&ClassifierPermissivenessLevelTolerantV1::v>("ClassifierPermissivenessLevelTolerantV1",
    doc("Read-tolerant wrapper around [`ClassifierPermissivenessLevel`] for\n"
        "display-only payloads. Same contract as\n"
        "[`ClassifierRiskLevelTolerantV1`]."),
    alt<0>("Known", "Known", newtype_of<ClassifierPermissivenessLevel>),
    alt<1>("Unknown", "Unknown", newtype_of<std::string>)))

using PM = PermissionMonitor;

OW_RL_DEFINE(PermissionMonitor,
  tagged_union<&PM::v>("PermissionMonitor", deny_unknown_fields, error_name("PermissionMonitorWire"),
    doc("Runtime permission-monitor mode.\n\n"
        "The enum is represented as a tagged object on daemon HTTP and event wires\n"
        "so callers can inspect runtime monitor state without reconstructing\n"
        "variant-specific fields. Config stores the default monitor as\n"
        "`PermissionMatcherKind` plus top-level autonomous settings."),
    alt<0>("standard", "Standard"),
    alt<1>("bypass", "Bypass"),
    alt<2>("bypass_plus", "BypassPlus"),
    alt<3>("autonomous", "Autonomous",
      field<&PM::Autonomous::classifier_model>("classifier_model"),
      field<&PM::Autonomous::classifier_rules>("classifier_rules"),
      field<&PM::Autonomous::max_consecutive_denials>("max_consecutive_denials", default_on_read))))

OW_RL_DEFINE(PermissionMonitorMode,
  string_enum<PermissionMonitorMode>("PermissionMonitorMode",
    doc("Mode selector accepted by `POST /permission-monitor` requests."),
    value(PermissionMonitorMode::standard, "standard"),
    value(PermissionMonitorMode::bypass, "bypass"),
    value(PermissionMonitorMode::bypass_plus, "bypass_plus"),
    value(PermissionMonitorMode::autonomous, "autonomous")))

OW_RL_DEFINE(PermissionMonitorRequest,
  record<PermissionMonitorRequest>("PermissionMonitorRequest", deny_unknown_fields,
    doc("Body of `POST /permission-monitor` requests."),
    field<&PermissionMonitorRequest::mode>("mode")))

OW_RL_DEFINE(PermissionMonitorResponse,
  record<PermissionMonitorResponse>("PermissionMonitorResponse",
    doc("Body returned by `GET /permission-monitor` and successful\n`POST /permission-monitor` requests."),
    field<&PermissionMonitorResponse::monitor>("monitor", doc("The monitor in force for the session now.")),
    field<&PermissionMonitorResponse::config_default>("config_default",
      doc("The monitor the configuration names as the default.")),
    field<&PermissionMonitorResponse::configured_autonomous>("configured_autonomous",
      doc("The configured autonomous settings, present only when the configuration\nhas an autonomous block.")),
    field<&PermissionMonitorResponse::resulting_cursor>("resulting_cursor",
      doc("Sync cursor after the switch record was committed. Absent on reads and\nwhen the sync authority was unavailable.")),
    field<&PermissionMonitorResponse::target_revision>("target_revision",
      doc("Revision a conflict-checked follow-up must compare against."))))

}  // namespace ow::core
