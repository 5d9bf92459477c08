// Minting a session identifier no other session uses: each candidate is claimed by creating its
// directory in the sessions directory with one non-recursive mkdir, so of two processes racing
// for one name exactly one wins. Nothing is ever deleted.
#pragma once

#include <expected>
#include <filesystem>
#include <random>
#include <string>
#include <variant>

#include "base/file_ops.hpp"
#include "base/timestamp.hpp"
#include "core/ids/session_id.hpp"

namespace ow::daemon::id_gen {

inline constexpr int kSessionIdCandidates = 20;

struct SessionIdMintError {
  struct Io {
    base::FileError error;
  };
  struct Exhausted {};
  std::variant<Io, Exhausted> value;
  // "session ID allocation I/O failed: {}" / "exhausted 20 session ID candidates"
  std::string display() const;
};

enum class ClaimOutcome { claimed, already_taken };

// Makes sure the sessions directory exists with mode 0700, then tries up to twenty candidates
// for `now` (one-word ones first), skipping names that exist in either storage layout.
std::expected<core::SessionId, SessionIdMintError> generate_session_id_exclusive(
    const std::filesystem::path& sessions_dir, base::Timestamp now = base::now_utc());
// The same with the caller's generator (the thread's own one above).
std::expected<core::SessionId, SessionIdMintError> generate_session_id_exclusive(
    const std::filesystem::path& sessions_dir, base::Timestamp now, std::mt19937_64& rng);

std::expected<ClaimOutcome, base::FileError> claim_session_dir_exclusive(const std::filesystem::path& sessions_dir,
                                                                          const core::SessionId& id);

}  // namespace ow::daemon::id_gen
