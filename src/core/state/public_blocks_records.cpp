// Field tables of the public content records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/state/named_ops.hpp"
#include "core/state/public_blocks.hpp"

namespace ow::core {

namespace {
constexpr const char* kBoundedTextDoc = "Scrubbed, bounded text with an oversized handle when applicable.";
constexpr const char* kAttachmentDoc = "Attachment metadata.";
}  // namespace

using Availability = PublicAttachmentAvailabilityV1;

OW_RL_DEFINE(PublicAttachmentAvailabilityV1,
  tagged_union<&Availability::value>("PublicAttachmentAvailabilityV1", tag("availability"),
    doc("Availability of a captured attachment."),
    alt<0>("available", "Available",
      doc("Bytes are captured and retrievable via the attachments API, bound to\n"
          "this session and checkpoint."),
      field<&Availability::Available::artifact_id>("artifact_id", doc("Opaque artifact id."))),
    alt<1>("unavailable_legacy", "UnavailableLegacy", unit,
      doc("The record references an image whose bytes were never captured\n"
          "(legacy log without inline bytes). Metadata only."))))

namespace {

const rl::TypeOps& attachment_record() {
  using namespace rl::dsl;
  static const auto table = record<PublicAttachmentV1>("PublicAttachmentV1",
    doc("A captured public attachment: image bytes or an oversized public payload."),
    field<&PublicAttachmentV1::media_type>("media_type", doc("MIME type of the captured bytes.")),
    field<&PublicAttachmentV1::byte_length>("byte_length", doc("Captured byte length.")),
    field<&PublicAttachmentV1::text_fallback>("text_fallback", doc("Optional text fallback for non-vision clients.")),
    field<&PublicAttachmentV1::availability>("availability", flatten));
  return *table;
}

// The API description documents the merged availability on its reference; the JSON Schema does not.
boost::json::value attachment_schema(rl::SchemaGen& g, const rl::TypeOps& inner) {
  boost::json::value s = inner.schema(g);
  if (g.openapi()) s.at("allOf").as_array()[0].as_object()["description"] = "Availability and artifact binding.";
  return s;
}

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<PublicAttachmentV1>) {
  static const PatchedOps ops(attachment_record(), &attachment_schema);
  return ops;
}

OW_RL_DEFINE(PublicBoundedTextV1,
  record<PublicBoundedTextV1>("PublicBoundedTextV1",
    doc("A bounded inline text plus an oversized-content handle.\n"
        "\n"
        "Text within `PUBLIC_TEXT_CAP_BYTES` is inlined verbatim; longer text is\n"
        "bounded inline (with a `\\n[truncated]` marker) and its full scrubbed\n"
        "payload is captured via the attachment minter as a session-scoped content\n"
        "handle. Oversized payloads are never silently lost."),
    field<&PublicBoundedTextV1::text>("text", doc("Scrubbed text, bounded to the public cap.")),
    field<&PublicBoundedTextV1::truncated>("truncated",
      doc("Whether `text` was bounded (full payload lives in `handle`).")),
    field<&PublicBoundedTextV1::handle>("handle",
      doc("Full scrubbed payload handle, present exactly when `truncated` is\n"
          "true and the minter captured bytes."))))

OW_RL_DEFINE(PublicBoundedJsonV1,
  record<PublicBoundedJsonV1>("PublicBoundedJsonV1",
    doc("A bounded inline JSON value plus an oversized-content handle.\n"
        "\n"
        "JSON within the cap is inlined verbatim; larger values are replaced by a\n"
        "placeholder object and the full scrubbed JSON is captured as a content\n"
        "handle. Never a silent loss."),
    field<&PublicBoundedJsonV1::value>("value",
      doc("Scrubbed JSON when within the cap; `{\"truncated\":true}` placeholder\n"
          "when oversized (full payload in `handle`).")),
    field<&PublicBoundedJsonV1::truncated>("truncated", doc("Whether `value` is a placeholder for an oversized payload.")),
    field<&PublicBoundedJsonV1::handle>("handle",
      doc("Full scrubbed JSON handle, present exactly when `truncated` is true."))))

OW_RL_DEFINE(PublicAttributionProvenanceV1,
  string_enum<PublicAttributionProvenanceV1>("PublicAttributionProvenanceV1",
    doc("Where a record's attribution came from."),
    value(PublicAttributionProvenanceV1::captured, "captured"),
    value(PublicAttributionProvenanceV1::historical_unknown, "historical_unknown")))

OW_RL_DEFINE(PublicSecretCoverageV1,
  string_enum<PublicSecretCoverageV1>("PublicSecretCoverageV1",
    doc("What secret-coverage assurance a record's public payload carries."),
    value(PublicSecretCoverageV1::current_inventory, "current_inventory"),
    value(PublicSecretCoverageV1::historical_unknown, "historical_unknown")))

OW_RL_DEFINE(PublicAttributionV1,
  record<PublicAttributionV1>("PublicAttributionV1",
    doc("Per-record public attribution."),
    field<&PublicAttributionV1::facet>("facet", doc("Facet active when the record was captured, when known.")),
    field<&PublicAttributionV1::model>("model",
      doc("Resolved model active when the record was captured, when known.")),
    field<&PublicAttributionV1::provenance>("provenance", doc("Attribution provenance.")),
    field<&PublicAttributionV1::secret_coverage>("secret_coverage", doc("Secret-coverage assurance."))))

using Piece = PublicToolResultContentV1;

OW_RL_DEFINE(PublicToolResultContentV1,
  tagged_union<&Piece::value>("PublicToolResultContentV1",
    doc("Public content of one tool result."),
    alt<0>("text", "Text",
      doc("Plain-text tool output (scrubbed, bounded, oversized handle)."),
      field<&Piece::Text::text>("text", doc(kBoundedTextDoc)),
      field<&Piece::Text::presentation>("presentation")),
    alt<1>("image", "Image",
      doc("Image output captured as an attachment."),
      field<&Piece::Image::attachment>("attachment", doc(kAttachmentDoc)))))

using Block = PublicBlockV1;

OW_RL_DEFINE(PublicBlockV1,
  tagged_union<&Block::value>("PublicBlockV1",
    doc("One projected public block."),
    alt<0>("text", "Text",
      doc("Visible text."),
      field<&Block::Text::text>("text", doc(kBoundedTextDoc)),
      field<&Block::Text::presentation>("presentation")),
    alt<1>("thinking", "Thinking",
      doc("Displayable reasoning (never signatures or opaque blobs)."),
      field<&Block::Thinking::text>("text", doc("Scrubbed, bounded thinking text with an oversized handle."))),
    alt<2>("tool_use", "ToolUse",
      doc("A tool call issued by the assistant."),
      field<&Block::ToolUse::id>("id", doc("Stable tool-use id (matches the tool result).")),
      field<&Block::ToolUse::name>("name", doc("Tool name.")),
      field<&Block::ToolUse::input>("input",
        doc("Scrubbed tool input JSON with an oversized handle. Provider\n"
            "metadata is never included."))),
    alt<3>("tool_result", "ToolResult",
      doc("A tool result for one tool call."),
      field<&Block::ToolResult::tool_use_id>("tool_use_id", doc("The answered tool-use id.")),
      field<&Block::ToolResult::is_error>("is_error", doc("Whether the tool reported an error.")),
      field<&Block::ToolResult::content>("content", doc("Result content (scrubbed, bounded)."))),
    alt<4>("image", "Image",
      doc("An inline image attachment."),
      field<&Block::Image::attachment>("attachment", doc(kAttachmentDoc)))))

}  // namespace ow::core
