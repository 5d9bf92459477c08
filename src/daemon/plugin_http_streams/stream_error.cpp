#include "daemon/plugin_http_streams/stream_error.hpp"

namespace ow::daemon::plugin_http_streams {

std::string PluginHttpStreamError::display() const {
  using K = Kind;
  switch (kind) {
    case K::InvalidLimits: return "plugin HTTP stream registry limits are invalid";
    case K::ZeroOwnerGeneration: return "plugin HTTP stream owner generation must be nonzero";
    case K::MalformedId: return "plugin HTTP stream ID is malformed";
    case K::ShutDown: return "plugin HTTP stream registry is shut down";
    case K::GenerationRetired: return "plugin HTTP stream owner generation has been retired";
    case K::AtCapacity: return "plugin HTTP stream registry is at capacity";
    case K::WrongOwner: return "plugin HTTP stream belongs to a different plugin generation";
    case K::NotOpen: return "plugin HTTP stream is closed, expired, or unknown";
    case K::NotCommitted: return "plugin HTTP stream response has not been committed";
    case K::AlreadyCommitted: return "plugin HTTP stream response was already committed";
    case K::Backpressured: return "plugin HTTP stream is backpressured";
    case K::ClientDisconnected: return "plugin HTTP stream client is disconnected";
    case K::InvalidResponseMetadata: return "plugin HTTP stream response metadata is invalid";
    case K::UndeclaredEvent: return "plugin HTTP SSE event name is invalid or undeclared";
    case K::SchemaMismatch: return "plugin HTTP SSE event data does not match its declared schema";
    case K::InvalidEventSchemas: return "plugin HTTP SSE event schemas are invalid: " + reason;
    case K::EventTooLarge: return "plugin HTTP SSE event exceeds its configured byte limit";
    case K::HeadAlreadyTaken: return "plugin HTTP stream response head was already read";
    case K::ClosedBeforeCommit: return "plugin HTTP stream closed before response commit";
    case K::Aborted: return "plugin HTTP stream was aborted";
    case K::WriteCancelled: return "plugin HTTP stream write was cancelled with its invocation";
    case K::SyncFailed: return "plugin HTTP stream registry synchronization failed";
    case K::TaskFailed: return "plugin HTTP stream task failed: " + reason;
    case K::EntropyUnavailable: return "operating system entropy unavailable for plugin HTTP stream ID";
    case K::IdSequenceExhausted: return "plugin HTTP stream identifier sequence is exhausted";
  }
  return "plugin HTTP stream registry synchronization failed";
}

}  // namespace ow::daemon::plugin_http_streams
