// The anti-rollback floor: the highest channel-index sequence number accepted so far, kept per
// user in `<data root>/update/update.seq` so that an older (replayed) index is never accepted
// again. The start-up check's `update_check.json` kept it before that file existed; its
// `highest_seq` is still honoured as a lower bound.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ow::updater {

struct SeqStateError {
  enum class Kind : std::uint8_t { Malformed, Read, Lock, Persist };
  Kind kind = Kind::Read;
  std::filesystem::path path;
  std::string message;   // the parser's, the operating system's or the lock's text
  std::string display() const;
  friend bool operator==(const SeqStateError&, const SeqStateError&) = default;
};

// The floor (0 when nothing was seen); takes no lock and writes nothing.
std::expected<std::uint64_t, SeqStateError> read_state(const std::filesystem::path& data_root);
// Raises the floor to `seq` under `update/update.seq.lock` and returns the value stored; never
// lowers it, and a malformed file blocks the write.
std::expected<std::uint64_t, SeqStateError> write_state(const std::filesystem::path& data_root, std::uint64_t seq);

// Rust's u64 parse: one leading "+" allowed; "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type" otherwise.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

}  // namespace ow::updater
