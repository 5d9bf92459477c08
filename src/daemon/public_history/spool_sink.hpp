// Where a capture's public items go: each decoding part's serialised lines, then the one spool
// file with the per-item sizes and the first page's items, written on a thread of its own while
// the next block decodes; and the copy of a history load's spool into a checkpoint's file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_ops.hpp"
#include "core/state/public_history.hpp"
#include "daemon/history/public_spool.hpp"
#include "daemon/public_history/public_history_service.hpp"

namespace ow::daemon::public_history {

// One decoding part's spool lines, in order.
struct PartOutput {
  std::string lines;
  std::vector<std::uint64_t> sizes;
  std::vector<core::PublicHistoryItemV1> first;   // up to the items the first page still lacks
  std::optional<std::string> write_error;

  void add(core::PublicHistoryItemV1&& item, std::size_t want_first);
};

// The spool file of one capture. `fd` and `path` stay valid while the sink is used; wait()
// before reading the results.
struct SpoolSink {
  int fd = -1;
  const std::filesystem::path* path = nullptr;
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> sizes;
  std::vector<core::PublicHistoryItemV1> first;
  std::optional<std::string> write_error;   // the first item that could not be serialised
  std::optional<base::FileError> io_error;
  std::uint64_t queued = 0;   // items handed to the writer so far
  std::vector<PartOutput> writing;
  std::exception_ptr writer_failure;
  std::jthread writer;   // last: joined before the members it uses go

  // One past a full page, so that the first page knows whether a next one follows.
  static constexpr std::size_t kFirstItems = kPageItems + 1;
  std::size_t want_first() const { return queued < kFirstItems ? kFirstItems - queued : 0; }

  // Writes a block's parts on a thread of its own while the next block is decoded.
  void take_async(std::vector<PartOutput> parts);
  // Joins the writer; rethrows what it threw.
  void wait();

 private:
  void take(std::vector<PartOutput>& parts);
};

// The spool the history load already wrote (public_spool.hpp): its items, and room left for it
// at the start of the checkpoint's file, after which what the log gained since is written.
void adopt_prepared(history::PreparedPublicSpool& prepared, SpoolSink& sink);

// Fills the checkpoint's file at `path` from the load's spool parts on a thread of its own: the
// first page is built from memory and the file is read only by later pages, which wait for it
// (await_copy). A copy that fails removes the file, and its pages answer checkpoint_expired.
// Start it before a cursor into the checkpoint is handed out.
void start_copy(std::vector<base::UniqueFd> parts, std::vector<std::uint64_t> part_bytes, base::UniqueFd to,
                std::filesystem::path path);
// Waits for the copy into `path`, if one is running.
void await_copy(const std::filesystem::path& path);

}  // namespace ow::daemon::public_history
