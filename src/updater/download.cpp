#include "updater/download.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "base/ascii.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"
#include "updater/url_policy.hpp"

namespace ow::updater {

namespace {

using Kind = UpdaterError::Kind;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::function<std::expected<std::size_t, std::string>(std::span<char>)> memory_reader(std::string bytes) {
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(bytes), 0);
  return [state](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(buffer.size(), state->first.size() - state->second);
    std::memcpy(buffer.data(), state->first.data() + state->second, n);
    state->second += n;
    return n;
  };
}

std::expected<std::string, UpdaterError> download_archive(const TrustProfile& profile, const UpdateCandidate& candidate,
                                                          const ArchiveFetchFn& fetch) {
  OW_TRY(check_url_policy(candidate.url, profile.base_url));
  auto got = fetch(candidate.url);
  if (!got) return std::unexpected(UpdaterError::from_fetch(std::move(got.error())));
  OW_TRY(check_url_policy(got->final_url, profile.base_url));
  if (!got->content_length) return std::unexpected(UpdaterError::make(Kind::MissingContentLength));
  const std::uint64_t length = *got->content_length;
  const std::uint64_t ceiling = saturating_add(candidate.size, kDownloadMargin);
  if (length > ceiling)
    return std::unexpected(UpdaterError::make(Kind::DownloadTooLarge, std::to_string(length), std::to_string(ceiling)));
  std::string archive;
  base::Sha256 digest;
  std::uint64_t total = 0;
  char buffer[kDownloadReadSize];
  while (true) {
    auto n = got->read(std::span<char>(buffer, sizeof buffer));
    if (!n) return std::unexpected(UpdaterError::make(Kind::ReplacementIo, n.error()));
    if (*n == 0) break;
    total = saturating_add(total, *n);
    if (total > ceiling)
      return std::unexpected(UpdaterError::make(Kind::DownloadTooLarge, std::to_string(total), std::to_string(ceiling)));
    digest.update(std::string_view(buffer, *n));
    archive.append(buffer, *n);
  }
  if (total != length)
    return std::unexpected(UpdaterError::make(Kind::DownloadSizeMismatch, std::to_string(total), std::to_string(length)));
  const auto sum = digest.finish();
  const std::string computed = base::hex_encode(std::span<const std::uint8_t>(sum.data(), sum.size()));
  if (!base::ascii_iequal(computed, candidate.sha256))
    return std::unexpected(UpdaterError::make(Kind::Sha256Mismatch, candidate.sha256, computed));
  return archive;
}

}  // namespace ow::updater
