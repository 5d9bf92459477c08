// Field tables of the Copilot selection, resolved selection, inference outcome, option
// mutation and option-state types, and of the account profile names.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/goal/string_enum_schema.hpp"
#include "core/options/auth_profile.hpp"
#include "core/options/copilot_selection.hpp"
#include "core/options/model_options_state.hpp"
#include "core/options/record_codecs.hpp"
#include "core/options/resolved_selection.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

namespace json = boost::json;

namespace {

template <class T>
const rl::TypeOps& copilot_text_ops(std::string_view name, std::optional<std::string> (*parse)(void*, std::string_view)) {
  static const TextCodecOps ops({
      name,
      [](const void* v) { return static_cast<const T*>(v)->as_str(); },
      parse,
      [](rl::SchemaGen& g) -> json::value {
        if (g.openapi()) return json::object{{"type", "string"}, {"pattern", ".+"}};
        return json::object{{"type", "string"}};
      },
  });
  return ops;
}

template <class K, std::size_t N>
class OpenOptionTextOps final : public rl::TypeOps {
 public:
  using T = OpenOptionText<K>;
  using Make = T (*)(BoundedRequestOptionString);
  OpenOptionTextOps(std::string_view name, std::string_view description, const std::string_view (&known)[N], Make make)
      : name_(name), description_(description), known_(known), make_(make) {}
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override { s.str(as_str(*static_cast<const T*>(v))); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    BoundedRequestOptionString text;
    rl::ops_of<BoundedRequestOptionString>().read(&text, n, c);
    *static_cast<T*>(v) = make_(std::move(text));
  }
  std::string_view schema_name() const override { return name_; }
  json::value schema(rl::SchemaGen& g) const override {
    std::span<const std::string_view> values(known_, N);
    return g.openapi() ? described_string_enum_schema(description_, values)
                       : described_string_enum_json_schema(description_, values);
  }

 private:
  std::string_view name_, description_;
  const std::string_view* known_;
  Make make_;
};

constexpr std::string_view kSelectionRecordsStatusTexts[] = {"completed", "failed", "incomplete", "unreported"};
constexpr std::string_view kSelectionRecordsInterpretationTexts[] = {"equivalent", "downgraded", "upgraded"};

template <class T, class E>
const rl::TypeOps& profile_ops(std::string_view name, std::string_view description) {
  static const std::string_view desc = description;
  static const TextCodecOps ops({
      name,
      [](const void* v) { return static_cast<const T*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto p = T::try_from(std::string(text));
        if (!p) return p.error().display();
        *static_cast<T*>(v) = std::move(*p);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, desc); },
  });
  return ops;
}

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<CopilotAccountLoginV1>) {
  return copilot_text_ops<CopilotAccountLoginV1>(
      "CopilotAccountLoginV1", [](void* v, std::string_view text) -> std::optional<std::string> {
        auto login = CopilotAccountLoginV1::make(std::string(text));
        if (!login) return "copilot account login is empty";
        *static_cast<CopilotAccountLoginV1*>(v) = std::move(*login);
        return std::nullopt;
      });
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<CopilotUpstreamModelIdV1>) {
  return copilot_text_ops<CopilotUpstreamModelIdV1>(
      "CopilotUpstreamModelIdV1", [](void* v, std::string_view text) -> std::optional<std::string> {
        auto id = CopilotUpstreamModelIdV1::make(std::string(text));
        if (!id) return "copilot upstream model id is empty";
        *static_cast<CopilotUpstreamModelIdV1*>(v) = std::move(*id);
        return std::nullopt;
      });
}

OW_RL_DEFINE(CopilotContextTier,
  string_enum<CopilotContextTier>("CopilotContextTier",
    value(CopilotContextTier::Default, "default"),
    value(CopilotContextTier::LongContext, "long_context")))

OW_RL_DEFINE(CopilotModelBindingV1,
  record<CopilotModelBindingV1>("CopilotModelBindingV1", deny_unknown_fields,
    field<&CopilotModelBindingV1::upstream_model_id>("upstream_model_id"),
    field<&CopilotModelBindingV1::tier>("tier")))

OW_RL_DEFINE(CopilotSelectionV1,
  record<CopilotSelectionV1>("CopilotSelectionV1", deny_unknown_fields,
    field<&CopilotSelectionV1::account_login>("account_login"),
    field<&CopilotSelectionV1::binding>("binding")))

OW_RL_DEFINE(ResolvedSelectionV1,
  record<ResolvedSelectionV1>("ResolvedSelectionV1",
    doc("Versioned observation of one resolved inference selection."),
    field<&ResolvedSelectionV1::model>("model"),
    field<&ResolvedSelectionV1::reasoning_effort>("reasoning_effort"),
    field<&ResolvedSelectionV1::effective_options>("effective_options"),
    field<&ResolvedSelectionV1::copilot>("copilot")))

OW_RL_DEFINE(ResolvedSelectionSnapshotV1,
  record<ResolvedSelectionSnapshotV1>("ResolvedSelectionSnapshotV1",
    doc("Durable replay snapshot for one complete model/effort/options selection.\n\n"
        "This is intentionally distinct from [`ResolvedSelectionV1`]: the latter is\n"
        "the point-in-time provider observation shape, while this type records the\n"
        "transition metadata needed to replay and audit a session. The explicit\n"
        "`assignments` map is persisted so replay can reconstruct the source\n"
        "assignment state directly instead of reverse-engineering it from the\n"
        "derived effective/nondefault projections (which cannot distinguish an\n"
        "explicit value equal to a default from no assignment at all)."),
    field<&ResolvedSelectionSnapshotV1::from_model>("from_model", null_when_absent,
      doc("The model name before this transition (None for initial session selection).")),
    field<&ResolvedSelectionSnapshotV1::to_model>("to_model", doc("The model name after this transition.")),
    field<&ResolvedSelectionSnapshotV1::reasoning_effort>("reasoning_effort", null_when_absent,
      doc("Reasoning effort after this transition.")),
    field<&ResolvedSelectionSnapshotV1::assignments>("assignments", default_on_read,
      doc("Explicit assignment map retained at the time of this transition.")),
    field<&ResolvedSelectionSnapshotV1::effective_options>("effective_options",
      doc("Effective request options after this transition.")),
    field<&ResolvedSelectionSnapshotV1::nondefault_explicit>("nondefault_explicit",
      doc("Explicitly authored assignments that produced nondefault values.")),
    field<&ResolvedSelectionSnapshotV1::quarantined>("quarantined",
      doc("Whether any option was quarantined during this transition.")),
    field<&ResolvedSelectionSnapshotV1::created_seq>("created_seq",
      doc("Session-relative monotonic sequence for audit ordering.")),
    field<&ResolvedSelectionSnapshotV1::copilot>("copilot")))

const rl::TypeOps& ow_rl_ops(rl::tag_t<InferenceCompletionStatus>) {
  static const OpenOptionTextOps<InferenceCompletionStatusKnown, 4> ops(
      "InferenceCompletionStatus", "Completion status reported for one inference request.", kSelectionRecordsStatusTexts,
      &inference_completion_status);
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<NormalizedInterpretation>) {
  static const OpenOptionTextOps<NormalizedInterpretationKnown, 3> ops(
      "NormalizedInterpretation", "How provider-returned options compare with the requested effective options.",
      kSelectionRecordsInterpretationTexts, &normalized_interpretation);
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<InferenceOutcomeV1>) {
  using namespace rl::dsl;
  static const CheckedOps ops(
      record<InferenceOutcomeV1>("InferenceOutcomeV1",
        doc("Versioned provider inference observation. This record observes a selection;\n"
            "it does not independently drive selection replay."),
        field<&InferenceOutcomeV1::selection>("selection"),
        field<&InferenceOutcomeV1::status>("status"),
        field<&InferenceOutcomeV1::raw_provider_values>("raw_provider_values"),
        field<&InferenceOutcomeV1::normalized_interpretation>("normalized_interpretation")),
      [](const void* v) -> std::optional<std::string> {
        const auto& o = *static_cast<const InferenceOutcomeV1*>(v);
        auto checked = InferenceOutcomeV1::make(o.selection, o.status, o.raw_provider_values, o.normalized_interpretation);
        if (!checked) return checked.error().display();
        return std::nullopt;
      });
  return ops;
}

OW_RL_DEFINE(InferenceBehavior,
  record<InferenceBehavior>("InferenceBehavior",
    field<&InferenceBehavior::model>("model"),
    field<&InferenceBehavior::reasoning_effort>("reasoning_effort")))

OW_RL_DEFINE(ModelOptionMutation,
  tagged_union<&ModelOptionMutation::v>("ModelOptionMutation",
    doc("A typed mutation of one model request option."),
    alt<0>("set", "Set", doc("Set an explicit option assignment."),
      field<&ModelOptionMutation::Set::key>("key"),
      field<&ModelOptionMutation::Set::value>("value")),
    alt<1>("remove", "Remove", doc("Remove an explicit assignment and use the declaration default."),
      field<&ModelOptionMutation::Remove::key>("key")),
    alt<2>("inherit", "Inherit", doc("Inherit the current declaration/default value after a quarantine."),
      field<&ModelOptionMutation::Inherit::key>("key"))))

OW_RL_DEFINE(ModelOptionsStateSnapshotV1,
  record<ModelOptionsStateSnapshotV1>("ModelOptionsStateSnapshotV1",
    doc("Additive, client-facing snapshot of the active model request options.\n\n"
        "This is deliberately separate from the daemon's mutex-owned runtime state:\n"
        "it is a versioned wire projection used by `/state` and remains safe to\n"
        "deserialize when newer daemons add fields. The projection is derived on\n"
        "demand from the active model configuration and the retained explicit\n"
        "`assignments`; it is not a cached live owner."),
    field<&ModelOptionsStateSnapshotV1::declarations>("declarations", default_on_read,
      doc("Trusted declarations for the active model/provider.")),
    field<&ModelOptionsStateSnapshotV1::defaults>("defaults", default_on_read,
      doc("Values supplied by the active model's defaults.")),
    field<&ModelOptionsStateSnapshotV1::assignments>("assignments", default_on_read,
      doc("Explicit assignments retained for replay and mutation routes.")),
    field<&ModelOptionsStateSnapshotV1::effective>("effective", default_on_read,
      doc("Effective values sent to the provider.")),
    field<&ModelOptionsStateSnapshotV1::diagnostics>("diagnostics", default_on_read,
      doc("Human-readable validation/replay diagnostics.")),
    field<&ModelOptionsStateSnapshotV1::quarantined>("quarantined", default_on_read,
      doc("Option keys whose assignments could not be applied under the current\ndeclarations.")),
    field<&ModelOptionsStateSnapshotV1::nondefault_explicit>("nondefault_explicit", default_on_read,
      doc("Explicit values that differ from active declaration defaults.")),
    field<&ModelOptionsStateSnapshotV1::last_observed>("last_observed",
      doc("Last accepted provider observation for the active selection."))))

const rl::TypeOps& ow_rl_ops(rl::tag_t<CodexAuthProfile>) {
  return profile_ops<CodexAuthProfile, CodexAuthProfileParseError>("CodexAuthProfile",
                                                                   "A Codex device-auth profile name.");
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<KimiCodeAuthProfile>) {
  return profile_ops<KimiCodeAuthProfile, KimiCodeAuthProfileParseError>("KimiCodeAuthProfile",
                                                                         "A Kimi Code device-auth profile name.");
}

}  // namespace ow::core
