// Plugin user-interface surfaces (metadata only: a page the plugin serves itself) and the
// versioned plugin events that carry them to clients. Events of another version or kind are
// kept as raw JSON within a fixed receive bound: carried and relayed, never published.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "base/record/read_error.hpp"
#include "base/uuid.hpp"
#include "core/catalog/plugin.hpp"

namespace ow::rl {
class SchemaGen;
}

namespace ow::core {

inline constexpr std::size_t kSurfaceFrameLimit = 16384;

enum class SurfaceProtocolError {
  InvalidSurfaceId, InvalidCanonicalRevision, RevisionOverflow, RequestTooLarge, EventFrameTooLarge, UnsafeSourcePath,
  SerializationFailed, UnknownEventNotPublishable
};
std::string_view display(SurfaceProtocolError e);

// ^[a-z][a-z0-9_-]{0,63}$
class SurfaceId {
 public:
  SurfaceId() = default;   // only as a target of reading
  static std::expected<SurfaceId, SurfaceProtocolError> make(std::string_view text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const SurfaceId&, const SurfaceId&) = default;

 private:
  explicit SurfaceId(std::string t) : text_(std::move(t)) {}
  std::string text_;
};
OW_RL_DECLARE(SurfaceId);

// Always a UUIDv7 when read; written as canonical lower-case hyphenated text.
struct SurfaceGenerationId {
  base::Uuid uuid;
  static SurfaceGenerationId new_v7() { return {base::new_uuid_v7()}; }
  std::string to_string() const { return uuid.to_string(); }
  friend bool operator==(const SurfaceGenerationId&, const SurfaceGenerationId&) = default;
};
OW_RL_DECLARE(SurfaceGenerationId);

// Written as the canonical decimal string, never as a JSON number.
struct SurfaceRevision {
  std::uint64_t value = 0;
  static std::expected<SurfaceRevision, SurfaceProtocolError> parse(std::string_view text);
  friend bool operator==(const SurfaceRevision&, const SurfaceRevision&) = default;
};
OW_RL_DECLARE(SurfaceRevision);

// Success, or UnsafeSourcePath.
std::expected<void, SurfaceProtocolError> validate_plugin_http_source_path(std::string_view path);

struct SurfaceSourceV1 {
  struct PluginHttp {
    std::string path;   // relative to the owning plugin's /http server base
    friend bool operator==(const PluginHttp&, const PluginHttp&) = default;
  };
  std::variant<PluginHttp> v;
  std::expected<void, SurfaceProtocolError> validate() const;
  friend bool operator==(const SurfaceSourceV1&, const SurfaceSourceV1&) = default;
};
OW_RL_DECLARE(SurfaceSourceV1);

struct SurfaceEventV1 {
  PluginNameV1 plugin_name;
  SurfaceId surface_id;
  SurfaceGenerationId generation;
  SurfaceRevision revision;
  SurfaceSourceV1 source;
  friend bool operator==(const SurfaceEventV1&, const SurfaceEventV1&) = default;
};
OW_RL_DECLARE(SurfaceEventV1);

struct SurfaceSnapshotV1 {
  PluginNameV1 plugin_name;
  SurfaceId surface_id;
  SurfaceGenerationId generation;
  SurfaceRevision revision;
  SurfaceSourceV1 source;
  friend bool operator==(const SurfaceSnapshotV1&, const SurfaceSnapshotV1&) = default;
};
OW_RL_DECLARE(SurfaceSnapshotV1);

struct PublishSurfaceRequestV1 {
  SurfaceId surface_id;
  SurfaceSourceV1 source;
  // The size bound first, then the source path.
  std::expected<void, SurfaceProtocolError> validate() const;
  friend bool operator==(const PublishSurfaceRequestV1&, const PublishSurfaceRequestV1&) = default;
};
OW_RL_DECLARE(PublishSurfaceRequestV1);

// The compact JSON length, or RequestTooLarge / SerializationFailed.
std::expected<std::size_t, SurfaceProtocolError> validate_request_size(const PublishSurfaceRequestV1& request);

struct SendSurfaceAcceptedV1 {
  PluginNameV1 plugin_name;
  SurfaceId surface_id;
  SurfaceGenerationId generation;
  SurfaceRevision revision;
  friend bool operator==(const SendSurfaceAcceptedV1&, const SendSurfaceAcceptedV1&) = default;
};
OW_RL_DECLARE(SendSurfaceAcceptedV1);

struct PluginEventV1 {
  std::variant<SurfaceEventV1> v;
  friend bool operator==(const PluginEventV1&, const PluginEventV1&) = default;
};
OW_RL_DECLARE(PluginEventV1);

struct PluginEvent {
  struct Known {
    PluginEventV1 event;
    friend bool operator==(const Known&, const Known&) = default;
  };
  struct Unknown {
    boost::json::value raw;   // an object with string `version` and `type`, members in received order
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Known, Unknown> v;
  std::expected<void, SurfaceProtocolError> validate_for_publication() const;
  friend bool operator==(const PluginEvent&, const PluginEvent&) = default;
};
OW_RL_DECLARE(PluginEvent);

std::expected<PluginEvent, rl::ReadError> parse_plugin_event_json(std::string_view bytes);
std::expected<PluginEvent, rl::ReadError> parse_plugin_event_value(const boost::json::value& value,
                                                                    std::size_t received_size);
// The JSON Schema document of PluginEvent (version pass applied).
boost::json::value plugin_event_json_schema();
// The same schema without `$defs`: what it refers to is registered with `g`, so it can sit
// inside another document whose `$defs` then resolve its references.
boost::json::value plugin_event_schema_body(rl::SchemaGen& g);

}  // namespace ow::core
