// The release archive: fetched through the caller's archive fetch, held in memory, bounded by
// the manifest's size plus a margin and by its Content-Length, and hashed as it is read against
// the signed SHA-256.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "updater/error.hpp"
#include "updater/feed.hpp"

namespace ow::updater {

inline constexpr std::uint64_t kDownloadMargin = 536'870'912;
inline constexpr std::size_t kDownloadReadSize = 8192;

struct ArchiveDownload {
  std::optional<std::uint64_t> content_length;
  std::string final_url;
  // Fills the buffer from the body: the count (0 at the end) or the operating system's text.
  std::function<std::expected<std::size_t, std::string>(std::span<char>)> read;
};
using ArchiveFetchFn = std::function<std::expected<ArchiveDownload, FetchError>(const std::string& url)>;

std::expected<std::string, UpdaterError> download_archive(const TrustProfile& profile, const UpdateCandidate& candidate,
                                                          const ArchiveFetchFn& fetch);

// A reader over bytes already in memory.
std::function<std::expected<std::size_t, std::string>(std::span<char>)> memory_reader(std::string bytes);

}  // namespace ow::updater
