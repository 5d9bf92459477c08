// Decoding a log's blocks on a few threads: each block's lines are split into contiguous parts,
// judged and projected in parallel, and handed in order to the spool sink. The log is judged in
// full as a whole-file read would judge it: a bad line is corrupt unless it is the torn last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <thread>
#include <vector>

#include "core/state/secret_scrub.hpp"
#include "daemon/public_history/block_reader.hpp"
#include "daemon/public_history/spool_sink.hpp"
#include "session_history/error.hpp"

namespace ow::daemon::public_history {

using HistoryResult = std::expected<void, session_history::SessionHistoryError>;

// One thread below a megabyte of text, else one per core up to eight.
std::size_t threads_for(std::size_t bytes);

// Runs fn(part, begin, end) over `parts` contiguous ranges of [0, n), each on a thread of its
// own (on the caller's when one part). A part's exception reaches the caller.
template <typename Fn>
void for_parts(std::size_t n, std::size_t parts, Fn&& fn) {
  const std::size_t per = (n + parts - 1) / std::max<std::size_t>(parts, 1);
  if (parts <= 1 || n == 0) {
    fn(std::size_t{0}, std::size_t{0}, n);
    return;
  }
  // A worker's exception (an allocation failure) reaches the caller instead of ending the process.
  std::vector<std::exception_ptr> failures(parts);
  {
    std::vector<std::jthread> workers;
    for (std::size_t part = 0; part < parts; ++part) {
      const std::size_t begin = std::min(n, part * per);
      const std::size_t end = std::min(n, begin + per);
      workers.emplace_back([&fn, &failures, part, begin, end] {
        try {
          fn(part, begin, end);
        } catch (...) {
          failures[part] = std::current_exception();
        }
      });
    }
  }
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

// A v1 log's records carry their public items already scrubbed. `line_base` and `last_index`
// continue after a prepared spool's prefix: line numbers and the rising record index.
HistoryResult spool_v1(LineBlocks& blocks, SpoolSink& sink, std::uint64_t line_base = 0,
                       std::optional<std::uint64_t> last_index = std::nullopt);
// A legacy log's bare messages, projected and scrubbed with `inventory`.
HistoryResult spool_legacy(LineBlocks& blocks, SpoolSink& sink, const core::CredentialInventory& inventory);

}  // namespace ow::daemon::public_history
