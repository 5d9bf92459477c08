// Field tables of the feedback bodies, and the reader of the open outcome, which looks at
// `type` first and only then reads the closed twin.
#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/record/define.hpp"
#include "base/record/dom_builder.hpp"
#include "core/sync/text_codec.hpp"
#include "core/wire/feedback_bodies.hpp"

namespace ow::core {

const rl::TypeOps& ow_rl_ops(rl::tag_t<FeedbackAttachmentBytes>) {
  static const TextCodecOps ops({
      "FeedbackAttachmentBytes",
      [](const void* v) {
        return base::base64_encode(std::span<const std::uint8_t>(static_cast<const FeedbackAttachmentBytes*>(v)->bytes));
      },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto bytes = base::base64_decode(text);
        if (!bytes) return bytes.error().message;
        static_cast<FeedbackAttachmentBytes*>(v)->bytes = std::move(*bytes);
        return std::nullopt;
      },
      [](rl::SchemaGen&) {
        return string_schema({}, {},
                             "Attachment bytes as standard padded base64. The receiver decodes them; all\n"
                             "attachments together count against the aggregate attachment size limit.");
      },
  });
  return ops;
}

OW_RL_DEFINE(FeedbackAttachmentV1,
  record<FeedbackAttachmentV1>("FeedbackAttachmentV1",
    doc("One attachment selected in the interactive feedback form."),
    field<&FeedbackAttachmentV1::filename>("filename"),
    field<&FeedbackAttachmentV1::content_type>("content_type"),
    field<&FeedbackAttachmentV1::data>("data")))

OW_RL_DEFINE(FeedbackReportRequestV1,
  record<FeedbackReportRequestV1>("FeedbackReportRequestV1",
    doc("Body of `POST /feedback/report`."),
    field<&FeedbackReportRequestV1::text>("text"),
    field<&FeedbackReportRequestV1::tui_log>("tui_log"),
    field<&FeedbackReportRequestV1::screenshots>("screenshots", default_on_read),
    field<&FeedbackReportRequestV1::diagnostics>("diagnostics", skip_if_empty),
    field<&FeedbackReportRequestV1::daemon_log_selected>("daemon_log_selected"),
    field<&FeedbackReportRequestV1::correlation_id>("correlation_id",
      doc("Correlation identifier minted by the client for this submission attempt (an\n"
          "opaque hyphenated UUID text). Shown in the daemon's failure log lines and in\n"
          "the tags of the submitted report; it carries no secret."))))

using KO = KnownFeedbackReportOutcome;

OW_RL_DEFINE(KnownFeedbackReportOutcome,
  tagged_union<&KO::v>("KnownFeedbackReportOutcome",
    alt<0>("submitted", "Submitted", field<&KO::Submitted::event_id>("event_id")),
    alt<1>("delivery_unconfirmed", "DeliveryUnconfirmed", field<&KO::DeliveryUnconfirmed::event_id>("event_id")),
    alt<2>("not_sent", "NotSent", field<&KO::NotSent::reason>("reason"))))

namespace {

using FO = FeedbackReportOutcomeV1;

// Writing and the schema come from a declaration of all four variants; reading is custom.
const rl::TypeOps& declared_outcome() {
  using namespace rl::dsl;
  static const auto ops = tagged_union<&FO::v>("FeedbackReportOutcomeV1",
    doc("Outcome of a daemon-relayed feedback report."),
    alt<0>("submitted", "Submitted", field<&FO::Submitted::event_id>("event_id")),
    alt<1>("delivery_unconfirmed", "DeliveryUnconfirmed", field<&FO::DeliveryUnconfirmed::event_id>("event_id")),
    alt<2>("not_sent", "NotSent", field<&FO::NotSent::reason>("reason")),
    alt<3>("unknown", "Unknown", field<&FO::Unknown::kind>("kind")));
  return *ops;
}

class OutcomeOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override { declared_outcome().write(v, s); }
  std::string_view schema_name() const override { return "FeedbackReportOutcomeV1"; }
  boost::json::value schema(rl::SchemaGen& g) const override { return declared_outcome().schema(g); }

  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    // Read as a generic value first, as the original does: repeated keys collapse, last wins.
    const boost::json::value value = rl::dom_from_node(n);
    const boost::json::object* obj = value.if_object();
    const boost::json::value* type = obj ? obj->if_contains("type") : nullptr;
    if (!type || !type->is_string()) rl::fail("feedback outcome missing type", n);
    const std::string_view text = type->as_string();
    auto& out = static_cast<FO*>(v)->v;
    if (text != "submitted" && text != "delivery_unconfirmed" && text != "not_sent") {
      out = FO::Unknown{std::string(text)};
      return;
    }
    rl::JsonTree copy = rl::tree_from_dom(value);
    KO known;
    rl::ReadCtx inner;
    try {
      rl::ops_of<KO>().read(&known, copy.root(), inner);
    } catch (rl::ReadAbort& abort) {
      rl::fail(std::move(abort.error.message), n);
    }
    std::visit([&](auto&& alt) { out = std::move(alt); }, std::move(known.v));
  }
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<FeedbackReportOutcomeV1>) {
  static const OutcomeOps ops;
  return ops;
}

OW_RL_DEFINE(FeedbackReportResponseV1,
  record<FeedbackReportResponseV1>("FeedbackReportResponseV1",
    doc("Body of a successful `POST /feedback/report`."),
    field<&FeedbackReportResponseV1::outcome>("outcome"),
    field<&FeedbackReportResponseV1::attachments>("attachments")))

OW_RL_DEFINE(FeedbackDaemonLogMetaV1,
  record<FeedbackDaemonLogMetaV1>("FeedbackDaemonLogMetaV1",
    doc("Metadata returned by `GET /feedback/daemon-log`."),
    field<&FeedbackDaemonLogMetaV1::filename>("filename"),
    field<&FeedbackDaemonLogMetaV1::byte_length>("byte_length"),
    field<&FeedbackDaemonLogMetaV1::tail_cap_bytes>("tail_cap_bytes")))

}  // namespace ow::core
