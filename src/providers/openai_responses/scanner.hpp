// The event scanner of a Responses body: server-sent events cut out of a growing byte buffer
// without trusting how the body was split. Only a blank line (LF LF or CR LF CR LF) ends an
// event; each byte is searched once, with only the last 3 bytes of a chunk looked at again; a
// UTF-8 byte-order mark is dropped even when it arrives split; consumed bytes are dropped in
// amortised batches. Shared by the turn reader and the native compaction reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ow::providers::openai_responses {

inline constexpr std::size_t kCompactThreshold = 65536;

struct EventBoundary {
  std::size_t block_end = 0;    // the block is buffer[consumed, block_end)
  std::size_t next_start = 0;   // first byte after the terminator
};

struct SseScanState {
  std::size_t consumed = 0;
  std::size_t resume_floor = 0;   // no terminator is searched for below it again
  std::size_t scan_position = 0;
  bool bom_settled = false;

  // Drops a leading EF BB BF once the first 3 bytes are in.
  void strip_leading_bom(std::string& buffer);
  // Moves the unconsumed bytes to the front when more than 65536 bytes are consumed and they
  // are more than half of the buffer.
  void compact(std::string& buffer);
  // After a block: the next one starts at `next_start`.
  void consume(const EventBoundary& boundary);
  // After a chunk's blocks: the last 3 bytes are the only ones searched again.
  void settle_chunk(const std::string& buffer);
  std::size_t pending(const std::string& buffer) const { return buffer.size() > consumed ? buffer.size() - consumed : 0; }
};

std::optional<EventBoundary> find_event_boundary(const std::string& buffer, SseScanState& state);

// The values of the block's "data:" lines (one leading blank dropped, a trailing CR dropped)
// joined with LF; other lines (event names, ids, comments) are ignored.
std::string join_data_lines(std::string_view block);

}  // namespace ow::providers::openai_responses
