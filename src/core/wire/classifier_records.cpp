// Field tables and codecs of the classifier vocabulary.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/json_writer.hpp"
#include "core/sync/text_codec.hpp"
#include "core/wire/classifier.hpp"

namespace ow::core {

OW_RL_DEFINE(ClassifierOutcome,
  string_enum<ClassifierOutcome>("ClassifierOutcome",
    doc("Classifier decision outcome emitted after an autonomous monitor evaluates\na tool call."),
    value(ClassifierOutcome::allow, "allow"),
    value(ClassifierOutcome::unsure, "unsure"),
    value(ClassifierOutcome::deny, "deny")))

OW_RL_DEFINE(ClassifierRiskLevel,
  string_enum<ClassifierRiskLevel>("ClassifierRiskLevel",
    doc("Intrinsic risk of a tool call as assessed by the classifier model. The daemon\n"
        "derives the `ClassifierOutcome` from it together with the permissiveness\n"
        "assessment through `derive_classifier_outcome`."),
    value(ClassifierRiskLevel::low, "low", doc("Routine, reversible actions (for example reading a file).")),
    value(ClassifierRiskLevel::medium, "medium",
          doc("Bounded, reversible side effects (for example writing within the project).")),
    value(ClassifierRiskLevel::high, "high",
          doc("Dangerous, costly-to-reverse actions (for example deleting files, network egress).")),
    value(ClassifierRiskLevel::critical, "critical",
          doc("Secret exfiltration, major irreversible destruction, or broad persistent security weakening."))))

OW_RL_DEFINE(ClassifierPermissivenessLevel,
  string_enum<ClassifierPermissivenessLevel>("ClassifierPermissivenessLevel",
    doc("Degree to which the user has shown permissiveness for a tool call, as assessed\n"
        "by the classifier model. The daemon derives the `ClassifierOutcome` from it\n"
        "together with the risk assessment through `derive_classifier_outcome`."),
    value(ClassifierPermissivenessLevel::unknown, "unknown", doc("Little or no evidence of permissiveness.")),
    value(ClassifierPermissivenessLevel::low, "low", doc("Weak or ambiguous permissiveness.")),
    value(ClassifierPermissivenessLevel::medium, "medium",
          doc("Permissiveness in substance: the action is consistent with the task, even if not explicitly requested.")),
    value(ClassifierPermissivenessLevel::high, "high", doc("Explicit user permissiveness for this action."))))

const rl::TypeOps& ow_rl_ops(rl::tag_t<ClassifierExplanation>) {
  static const TextCodecOps ops({
      "ClassifierExplanation",
      [](const void* v) { return static_cast<const ClassifierExplanation*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto e = ClassifierExplanation::make(text);
        if (!e) return std::string(e.error().display());
        *static_cast<ClassifierExplanation*>(v) = std::move(*e);
        return std::nullopt;
      },
      [](rl::SchemaGen&) {
        return string_schema({}, {},
                             "Classifier explanation text. Whitespace-normalized and capped at\n"
                             "`ClassifierExplanation::MAX_LEN` (300) Unicode scalar values on construction;\n"
                             "empty or whitespace-only text is rejected. Written as a plain JSON string;\n"
                             "validation runs again on reading.");
      },
  });
  return ops;
}

namespace {

// deserialize_optional_enum over std::optional<E>.
template <class E>
class LenientLevelOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::optional; }
  void write(const void* v, rl::Serializer& s) const override { rl::ops_of<std::optional<E>>().write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    auto* out = static_cast<std::optional<E>*>(v);
    out->reset();
    if (n.is_null()) return;
    if (n.kind() == rl::NodeKind::string) {
      E level{};
      try {
        rl::ops_of<E>().read(&level, n, c);
        *out = level;
      } catch (const rl::ReadAbort&) {
        // an unknown level reads as absent
      }
      return;
    }
    std::string text = "expected a string or null for classifier level, got ";
    try {
      rl::JsonWriter w(text);
      rl::serialize_node(n, w);
    } catch (...) {
      text += "<unprintable>";
    }
    rl::fail(std::move(text), n);
  }
  bool is_absent(const void* v) const override { return !static_cast<const std::optional<E>*>(v)->has_value(); }
  bool is_json_null(const void* v) const override { return is_absent(v); }
  boost::json::value schema(rl::SchemaGen& g) const override { return rl::ops_of<std::optional<E>>().schema(g); }
  const rl::TypeOps* element() const override { return &rl::ops_of<E>(); }
};

}  // namespace

const rl::TypeOps& lenient_risk_level() {
  static const LenientLevelOps<ClassifierRiskLevel> ops;
  return ops;
}
const rl::TypeOps& lenient_permissiveness_level() {
  static const LenientLevelOps<ClassifierPermissivenessLevel> ops;
  return ops;
}

}  // namespace ow::core
