// The one error type of the plugin HTTP stream registry, its streams, event framing and the
// stream host operations. Two kinds carry a reason that follows the colon of their text.
#pragma once

#include <cstdint>
#include <string>

namespace ow::daemon::plugin_http_streams {

struct PluginHttpStreamError {
  enum class Kind : std::uint8_t {
    InvalidLimits,
    ZeroOwnerGeneration,
    MalformedId,
    ShutDown,
    GenerationRetired,
    AtCapacity,
    WrongOwner,
    NotOpen,
    NotCommitted,
    AlreadyCommitted,
    Backpressured,
    ClientDisconnected,
    InvalidResponseMetadata,
    UndeclaredEvent,
    SchemaMismatch,
    InvalidEventSchemas,  // reason
    EventTooLarge,
    HeadAlreadyTaken,
    ClosedBeforeCommit,
    Aborted,
    WriteCancelled,
    SyncFailed,
    TaskFailed,  // reason
    EntropyUnavailable,
    IdSequenceExhausted,
  };
  Kind kind = Kind::SyncFailed;
  std::string reason;  // InvalidEventSchemas and TaskFailed only

  PluginHttpStreamError() = default;
  PluginHttpStreamError(Kind k, std::string why = {}) : kind(k), reason(std::move(why)) {}  // NOLINT: implicit from a kind

  std::string display() const;
  friend bool operator==(const PluginHttpStreamError&, const PluginHttpStreamError&) = default;
};

using StreamErrorKind = PluginHttpStreamError::Kind;

}  // namespace ow::daemon::plugin_http_streams
