// Field tables and codecs of the sync protocol's identifiers, revisions, signed client
// tokens and error body.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/sync/client_token.hpp"
#include "core/sync/protocol_error.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {
namespace {

constexpr std::string_view kOpaqueIdPattern = "^[A-Za-z0-9_-]{22}$";

// A value type T that is never read (written only).
[[noreturn]] void no_reader(rl::JsonNode n, std::string_view type) {
  rl::fail(std::string(type) + " is written only and cannot be read", n);
}

class ClientFeatureIdOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    s.str(static_cast<const ClientFeatureId*>(v)->as_str());
  }
  void read(void*, rl::JsonNode n, rl::ReadCtx&) const override { no_reader(n, "ClientFeatureId"); }
  std::string_view schema_name() const override { return "ClientFeatureId"; }
  boost::json::value schema(rl::SchemaGen&) const override {
    return string_schema({}, {}, ClientFeatureId::kDescription);
  }
};

// A known scope's wire string, or any other string kept; anything but a string matches
// neither alternative.
class ClientTokenScopeOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override { s.str(as_str(*static_cast<const ClientTokenScope*>(v))); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::string) rl::fail("data did not match any variant of untagged enum ClientTokenScope", n);
    auto& out = *static_cast<ClientTokenScope*>(v);
    for (auto scope : {KnownClientTokenScope::sync_cursor, KnownClientTokenScope::history_page,
                       KnownClientTokenScope::operation_window, KnownClientTokenScope::fleet_cursor,
                       KnownClientTokenScope::fleet_snapshot}) {
      if (wire_name(scope) == n.as_string()) {
        out = scope;
        return;
      }
    }
    out = ClientTokenScope::unknown(std::string(n.as_string()));
  }
  boost::json::value schema(rl::SchemaGen&) const override { return string_schema({}, {}, {}); }
};

}  // namespace

template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<OpaqueId<Tag>>) {
  static const TextCodecOps ops({
      Tag::kName,
      [](const void* v) { return static_cast<const OpaqueId<Tag>*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto parsed = OpaqueId<Tag>::parse(text);
        if (!parsed) return parsed.error().display();
        *static_cast<OpaqueId<Tag>*>(v) = *parsed;
        return std::nullopt;
      },
      [](rl::SchemaGen& g) {
        if (g.openapi()) return string_schema({}, {}, Tag::kDescription);
        return string_schema({}, kOpaqueIdPattern, {});
      },
  });
  return ops;
}

template const rl::TypeOps& ow_rl_ops(rl::tag_t<SyncEpochId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<SyncLineageId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<SyncCheckpointId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<PublicArtifactId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<OperationWindowId>);

const rl::TypeOps& ow_rl_ops(rl::tag_t<RevisionString>) {
  static const TextCodecOps ops({
      "RevisionString",
      [](const void* v) { return static_cast<const RevisionString*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto parsed = RevisionString::parse(text);
        if (!parsed) return parsed.error().display();
        *static_cast<RevisionString*>(v) = *std::move(parsed);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, RevisionString::kDescription); },
  });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<ClientFeatureId>) {
  static const ClientFeatureIdOps ops;
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<OpaqueClientToken>) {
  static const TextCodecOps ops({
      "OpaqueClientToken",
      [](const void* v) { return static_cast<const OpaqueClientToken*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto parsed = OpaqueClientToken::parse(text);
        if (!parsed) return parsed.error().display();
        *static_cast<OpaqueClientToken*>(v) = *std::move(parsed);
        return std::nullopt;
      },
      [](rl::SchemaGen&) {
        return string_schema({}, {}, "Opaque authenticated client token (base64url, at most 2048 bytes).");
      },
  });
  return ops;
}

OW_RL_DEFINE(KnownClientTokenScope,
             string_enum<KnownClientTokenScope>(
                 "KnownClientTokenScope", value(KnownClientTokenScope::sync_cursor, "sync_cursor"),
                 value(KnownClientTokenScope::history_page, "history_page"),
                 value(KnownClientTokenScope::operation_window, "operation_window"),
                 value(KnownClientTokenScope::fleet_cursor, "fleet_cursor"),
                 value(KnownClientTokenScope::fleet_snapshot, "fleet_snapshot")));

const rl::TypeOps& ow_rl_ops(rl::tag_t<ClientTokenScope>) {
  static const ClientTokenScopeOps ops;
  return ops;
}

OW_RL_DEFINE(ClientTokenClaimsV1,
             record<ClientTokenClaimsV1>("ClientTokenClaimsV1", no_positional,
                                         field<&ClientTokenClaimsV1::version>("version"),
                                         field<&ClientTokenClaimsV1::scope>("scope"),
                                         field<&ClientTokenClaimsV1::session_id>("session_id"),
                                         field<&ClientTokenClaimsV1::epoch_id>("epoch_id"),
                                         field<&ClientTokenClaimsV1::expires_at_unix>("expires_at_unix"),
                                         field<&ClientTokenClaimsV1::payload>("payload")));

OW_RL_DEFINE(ClientProtocolErrorBody,
             record<ClientProtocolErrorBody>(
                 "ClientProtocolErrorBody",
                 doc("Wire body of a typed client-protocol error. Clients must tolerate unknown\n`code` values."),
                 field<&ClientProtocolErrorBody::code>("code", doc("Stable machine-readable error code.")),
                 field<&ClientProtocolErrorBody::message>(
                     "message", doc("Human-readable explanation (lowercase-fragment style).")),
                 field<&ClientProtocolErrorBody::detail>("detail", skip_if_json_null,
                                                         doc("Optional structured detail."))));

}  // namespace ow::core
