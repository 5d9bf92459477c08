#include "daemon/plugin_http_streams/stream_types.hpp"

namespace ow::daemon::plugin_http_streams {
namespace {

using K = PluginHttpStreamError::Kind;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned char byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

}  // namespace

std::expected<void, PluginHttpStreamError> validate_limits(const PluginHttpStreamLimits& l) {
  const bool valid = l.max_streams >= 1 && l.stream_queue_capacity >= 1 && l.max_buffered_bytes >= 1 &&
                     l.max_buffered_bytes <= kMaxBudgetPermits && l.max_event_bytes >= 1 &&
                     l.max_event_bytes <= l.max_buffered_bytes && l.max_writers_per_stream >= 1 &&
                     l.idle_timeout.count() > 0 && l.max_lifetime.count() > 0 && l.idle_timeout <= l.max_lifetime;
  if (!valid) return std::unexpected(stream_error(K::InvalidLimits));
  return {};
}

std::expected<PluginHttpStreamId, PluginHttpStreamError> PluginHttpStreamId::parse(std::string_view text) {
  if (text.size() != 64) return std::unexpected(stream_error(K::MalformedId));
  std::string lower(text);
  for (char& c : lower) {
    if (hex_value(c) < 0) return std::unexpected(stream_error(K::MalformedId));
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return PluginHttpStreamId(std::move(lower));
}

PluginHttpStreamId PluginHttpStreamId::from_parts(const unsigned char (&prefix)[24], std::uint64_t sequence) {
  std::string text;
  text.reserve(64);
  for (unsigned char byte : prefix) append_hex(text, byte);
  for (int shift = 56; shift >= 0; shift -= 8) append_hex(text, static_cast<unsigned char>(sequence >> shift));
  return PluginHttpStreamId(std::move(text));
}

std::expected<PluginHttpStreamOwner, PluginHttpStreamError> PluginHttpStreamOwner::create(std::string plugin_name,
                                                                                         std::uint64_t generation) {
  if (generation == 0) return std::unexpected(stream_error(K::ZeroOwnerGeneration));
  return PluginHttpStreamOwner(std::move(plugin_name), generation);
}

}  // namespace ow::daemon::plugin_http_streams
