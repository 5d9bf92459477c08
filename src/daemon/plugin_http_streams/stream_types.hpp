// The value types of the plugin HTTP stream registry: its limits, the 64-character stream
// identifier and the owner of a stream (plugin name and plugin generation).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "daemon/plugin_http_streams/stream_error.hpp"

namespace ow::daemon::plugin_http_streams {

struct PluginHttpStreamLimits {
  std::uint64_t max_streams = 128;
  std::uint64_t stream_queue_capacity = 16;
  std::uint64_t max_buffered_bytes = 4'194'304;
  std::uint64_t max_event_bytes = 262'144;
  std::uint64_t max_writers_per_stream = 8;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds max_lifetime = std::chrono::seconds(900);
  friend bool operator==(const PluginHttpStreamLimits&, const PluginHttpStreamLimits&) = default;
};

// The largest permit count the byte budget supports.
inline constexpr std::uint64_t kMaxBudgetPermits = (std::uint64_t{1} << 61) - 1;

std::expected<void, PluginHttpStreamError> validate_limits(const PluginHttpStreamLimits& limits);

// 64 lower-case hexadecimal characters: 48 of the registry's random prefix, 16 of the sequence.
class PluginHttpStreamId {
 public:
  // Upper-case digits are accepted and lowered.
  static std::expected<PluginHttpStreamId, PluginHttpStreamError> parse(std::string_view text);
  static PluginHttpStreamId from_parts(const unsigned char (&prefix)[24], std::uint64_t sequence);
  const std::string& text() const { return text_; }
  friend auto operator<=>(const PluginHttpStreamId&, const PluginHttpStreamId&) = default;

 private:
  explicit PluginHttpStreamId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class PluginHttpStreamOwner {
 public:
  static std::expected<PluginHttpStreamOwner, PluginHttpStreamError> create(std::string plugin_name,
                                                                           std::uint64_t generation);
  const std::string& plugin_name() const { return plugin_name_; }
  std::uint64_t generation() const { return generation_; }
  friend bool operator==(const PluginHttpStreamOwner&, const PluginHttpStreamOwner&) = default;

 private:
  PluginHttpStreamOwner(std::string name, std::uint64_t generation)
      : plugin_name_(std::move(name)), generation_(generation) {}
  std::string plugin_name_;
  std::uint64_t generation_ = 1;
};

struct PluginHttpStreamOwnerHash {
  std::size_t operator()(const PluginHttpStreamOwner& owner) const {
    return std::hash<std::string>()(owner.plugin_name()) ^ (std::hash<std::uint64_t>()(owner.generation()) << 1);
  }
};

}  // namespace ow::daemon::plugin_http_streams
