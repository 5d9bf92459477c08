// Field tables of the feedback artifact manifest and its retrieval errors.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/catalog/feedback_artifact.hpp"
#include "core/options/record_codecs.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

namespace json = boost::json;

namespace {

template <class T>
const rl::TypeOps& opaque_text_ops(std::string_view name, std::string_view description) {
  static const std::string_view desc = description;
  static const TextCodecOps ops({
      name,
      [](const void* v) { return static_cast<const T*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        *static_cast<T*>(v) = T(std::string(text));
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, desc); },
  });
  return ops;
}

// A named one-of of the recognised form and any value, reading through KnownOr.
template <class W, class K>
class KnownOrWrapperOps final : public rl::TypeOps {
 public:
  KnownOrWrapperOps(std::string_view name, std::string_view description, rl::KnownOr<K> W::*member)
      : name_(name), description_(description), member_(member) {}
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override { inner().write(&(static_cast<const W*>(v)->*member_), s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override { inner().read(&(static_cast<W*>(v)->*member_), n, c); }
  std::string_view schema_name() const override { return name_; }
  json::value schema(rl::SchemaGen& g) const override {
    return json::object{{"oneOf", json::array{g.ref_or_inline(rl::ops_of<K>()), json::object{}}},
                        {"description", description_}};
  }

 private:
  static const rl::TypeOps& inner() { return rl::ops_of<rl::KnownOr<K>>(); }
  std::string_view name_, description_;
  rl::KnownOr<K> W::*member_;
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<FeedbackArtifactId>) {
  return opaque_text_ops<FeedbackArtifactId>(
      "FeedbackArtifactId",
      "Opaque retrieval identifier for a feedback artifact. Scoped to the\n"
      "active daemon run and the requesting client's currently attached main\n"
      "session. Unguessable but confers no authorization by itself; every\n"
      "retrieval reauthorizes the ID against the current run and session.");
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<FeedbackArtifactVersionToken>) {
  return opaque_text_ops<FeedbackArtifactVersionToken>(
      "FeedbackArtifactVersionToken",
      "Identifies an exact, immutable snapshot of a feedback artifact. Ostrawind\n"
      "generates this token when it catalogs the artifact; it is opaque and\n"
      "clients use it only to request that specific snapshot.");
}

OW_RL_DEFINE(FeedbackArtifactIdentityKind,
  open_enum<FeedbackArtifactIdentityKindKnown>("FeedbackArtifactIdentityKind",
    doc("The source identity class of a feedback artifact snapshot."),
    value(FeedbackArtifactIdentityKindKnown::file, "file")))

OW_RL_DEFINE(FeedbackArtifactKind,
  open_enum<FeedbackArtifactKindKnown>("FeedbackArtifactKind", doc("The kind of feedback artifact."),
    value(FeedbackArtifactKindKnown::daemon_log, "daemon_log"),
    value(FeedbackArtifactKindKnown::runtime_liveness, "runtime_liveness"),
    value(FeedbackArtifactKindKnown::main_session, "main_session"),
    value(FeedbackArtifactKindKnown::subagent_session, "subagent_session")))

OW_RL_DEFINE(FeedbackArtifactSnapshotMetadata,
  record<FeedbackArtifactSnapshotMetadata>("FeedbackArtifactSnapshotMetadata",
    doc("Immutable identity and prefix metadata for a feedback artifact snapshot.\n"
        "Published alongside the opaque version token on available manifest entries\n"
        "so clients can inspect what the snapshot captured without decoding the token."),
    field<&FeedbackArtifactSnapshotMetadata::identity_kind>("identity_kind",
      doc("The source identity class of the artifact file, such as a regular file.")),
    field<&FeedbackArtifactSnapshotMetadata::device>("device",
      doc("Device ID where the artifact file resided at snapshot time.")),
    field<&FeedbackArtifactSnapshotMetadata::inode>("inode", doc("Inode number of the artifact file at snapshot time.")),
    field<&FeedbackArtifactSnapshotMetadata::captured_length>("captured_length",
      doc("Exact byte length of the prefix captured in this snapshot.")),
    field<&FeedbackArtifactSnapshotMetadata::prefix_digest>("prefix_digest",
      doc("Hex-encoded digest of the captured prefix bytes."))))

using E = KnownFeedbackArtifactManifestEntry;

OW_RL_DEFINE(KnownFeedbackArtifactManifestEntry,
  tagged_union<&E::v>("KnownFeedbackArtifactManifestEntry", tag("availability"),
    doc("A recognized manifest entry shape. The `\"availability\"` field selects\nbetween available and unavailable."),
    alt<0>("available", "Available",
      doc("The artifact is available for retrieval.\n\n"
          "An available entry may carry an artifact kind the client does not\n"
          "recognize (a kind introduced after this client was compiled). The\n"
          "entry is still retrievable because the retrieval ID and snapshot token\n"
          "are present. When no pinned content type is known for the kind, the\n"
          "client skips content-type validation and accepts whatever content type\n"
          "the daemon returns. The client should still display the entry and offer\n"
          "retrieval; it must not reject the entry solely because the kind is\nunrecognized."),
      field<&E::Available::artifact_id>("artifact_id"),
      field<&E::Available::display_name>("display_name"),
      field<&E::Available::kind>("kind"),
      field<&E::Available::byte_length>("byte_length"),
      field<&E::Available::version_token>("version_token"),
      field<&E::Available::snapshot_metadata>("snapshot_metadata"),
      field<&E::Available::subagent_handle>("subagent_handle")),
    alt<1>("unavailable", "Unavailable", doc("The artifact is not available for retrieval."),
      field<&E::Unavailable::kind>("kind"),
      field<&E::Unavailable::display_name>("display_name"),
      field<&E::Unavailable::byte_length>("byte_length"),
      field<&E::Unavailable::reason>("reason"),
      field<&E::Unavailable::subagent_handle>("subagent_handle"))))

const rl::TypeOps& ow_rl_ops(rl::tag_t<FeedbackArtifactManifestEntry>) {
  static const KnownOrWrapperOps<FeedbackArtifactManifestEntry, E> ops(
      "FeedbackArtifactManifestEntry",
      "One entry in the feedback artifact manifest. Each entry is either available\n"
      "(with retrieval details) or unavailable (with a display reason).\n"
      "Unrecognized entries are preserved verbatim so newer manifest entries\nremain available to older clients.",
      &FeedbackArtifactManifestEntry::entry);
  return ops;
}

OW_RL_DEFINE(FeedbackArtifactManifest,
  record<FeedbackArtifactManifest>("FeedbackArtifactManifest",
    doc("Bounded immutable snapshot catalog of feedback artifacts available for\n"
        "the current daemon run and attached main session. Each entry is either\n"
        "available (with an opaque retrieval ID and immutable version token) or\n"
        "unavailable (with a displayable reason). The manifest exposes no\n"
        "absolute paths and represents immutable snapshots, not mutable handles."),
    field<&FeedbackArtifactManifest::entries>("entries")))

using KE = KnownFeedbackArtifactError;

OW_RL_DEFINE(KnownFeedbackArtifactError,
  tagged_union<&KE::v>("KnownFeedbackArtifactError",
    doc("A recognized feedback artifact error. The `\"type\"` field identifies the\n"
        "error and each kind corresponds to a specific HTTP status code."),
    alt<0>("missing_version_token", "MissingVersionToken",
      doc("HTTP 400: the request omitted the `version` query parameter."),
      field<&KE::Fields::code>("code"), field<&KE::Fields::message>("message")),
    alt<1>("malformed_version_token", "MalformedVersionToken",
      doc("HTTP 400: the `version` query parameter is present but malformed.\n\n"
          "This variant is reserved for clients. Version tokens are opaque, so every\n"
          "non-empty token accepted by the retrieval route is well-formed by design."),
      field<&KE::Fields::code>("code"), field<&KE::Fields::message>("message")),
    alt<2>("invalid_retrieval_mode", "InvalidRetrievalMode",
      doc("HTTP 400: the `mode` query parameter is not one of `snapshot`, `full`, or `zstd`."),
      field<&KE::Fields::code>("code"), field<&KE::Fields::message>("message")),
    alt<3>("unknown_artifact", "UnknownArtifact",
      doc("HTTP 404: the opaque artifact ID is unknown in the current daemon\nrun and attached main session."),
      field<&KE::Fields::code>("code"), field<&KE::Fields::message>("message")),
    alt<4>("stale_snapshot", "StaleSnapshot",
      doc("HTTP 409: the version token is well-formed but the snapshot is\n"
          "stale, mismatched, or cannot be reproduced exactly."),
      field<&KE::Fields::code>("code"), field<&KE::Fields::message>("message")),
    alt<5>("oversized_artifact", "OversizedArtifact",
      doc("HTTP 413: the artifact exceeds the maximum allowed size."),
      field<&KE::Oversized::code>("code"), field<&KE::Oversized::message>("message"),
      field<&KE::Oversized::byte_length>("byte_length"), field<&KE::Oversized::limit>("limit")),
    alt<6>("retrieval_failed", "RetrievalFailed",
      doc("HTTP 500: an I/O failure prevented retrieval of the artifact."),
      field<&KE::Fields::code>("code"), field<&KE::Fields::message>("message"))))

const rl::TypeOps& ow_rl_ops(rl::tag_t<FeedbackArtifactError>) {
  static const KnownOrWrapperOps<FeedbackArtifactError, KE> ops(
      "FeedbackArtifactError",
      "Error response for feedback artifact retrieval failures.\n\n"
      "The outer `FeedbackArtifactError` boundary guarantees forward compatibility:\n"
      "its greedy deserializer preserves an unrecognized error object as `Unknown`.\n"
      "Direct deserialization of `KnownFeedbackArtifactError` is not a compatibility\n"
      "contract and may reject a newer error type. Each known error maps to a\n"
      "specific HTTP status code; unrecognized errors use HTTP 500.",
      &FeedbackArtifactError::error);
  return ops;
}

}  // namespace ow::core
