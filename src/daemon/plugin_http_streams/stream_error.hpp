// The errors of the plugin HTTP stream registry, its framing, its writes and the route's wait
// for a stream head. Two kinds carry a reason that follows the fixed text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace ow::daemon::plugin_http_streams {

struct PluginHttpStreamError {
  enum class Kind : std::uint8_t {
    InvalidLimits, ZeroOwnerGeneration, MalformedId, ShutDown, GenerationRetired, AtCapacity, WrongOwner, NotOpen,
    NotCommitted, AlreadyCommitted, Backpressured, ClientDisconnected, InvalidResponseMetadata, UndeclaredEvent,
    SchemaMismatch, InvalidEventSchemas, EventTooLarge, HeadAlreadyTaken, ClosedBeforeCommit, Aborted,
    WriteCancelled, SyncFailed, TaskFailed, EntropyUnavailable, IdSequenceExhausted
  };
  Kind kind = Kind::SyncFailed;
  std::string reason;  // InvalidEventSchemas, TaskFailed

  std::string display() const;
  friend bool operator==(const PluginHttpStreamError&, const PluginHttpStreamError&) = default;
};

inline PluginHttpStreamError stream_error(PluginHttpStreamError::Kind kind, std::string reason = {}) {
  return PluginHttpStreamError{kind, std::move(reason)};
}

inline std::unexpected<PluginHttpStreamError> stream_failure(PluginHttpStreamError::Kind kind, std::string reason = {}) {
  return std::unexpected(stream_error(kind, std::move(reason)));
}

}  // namespace ow::daemon::plugin_http_streams
