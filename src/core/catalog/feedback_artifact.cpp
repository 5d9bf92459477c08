#include "core/catalog/feedback_artifact.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"

namespace ow::core {

FeedbackArtifactId FeedbackArtifactId::mint() {
  std::array<std::uint8_t, 16> bytes{};
  base::fill_random(bytes);
  return FeedbackArtifactId(base::base64url_encode(bytes));
}

namespace {
constexpr std::string_view kKinds[] = {"daemon_log", "runtime_liveness", "main_session", "subagent_session"};
constexpr std::string_view kNdjson = "application/x-ndjson; charset=utf-8";
constexpr std::string_view kJsonl = "application/jsonl; charset=utf-8";
}  // namespace

std::string_view as_str(const FeedbackArtifactKind& kind) {
  if (auto k = kind.known()) return kKinds[static_cast<std::size_t>(*k)];
  return kind.unknown_text();
}

std::optional<std::string_view> pinned_content_type(const FeedbackArtifactKind& kind) {
  auto k = kind.known();
  if (!k) return std::nullopt;
  switch (*k) {
    case FeedbackArtifactKindKnown::daemon_log:
    case FeedbackArtifactKindKnown::runtime_liveness: return kNdjson;
    case FeedbackArtifactKindKnown::main_session:
    case FeedbackArtifactKindKnown::subagent_session: return kJsonl;
  }
  return std::nullopt;
}

std::string FeedbackArtifactContentTypeMismatch::display() const {
  return "content-type mismatch: expected " + expected + ", got " + received;
}

std::expected<void, FeedbackArtifactContentTypeMismatch> check_feedback_content_type(const FeedbackArtifactKind& kind,
                                                                                      std::string_view mode,
                                                                                      std::string_view content_type) {
  std::optional<std::string_view> expected =
      mode == "zstd" ? std::optional<std::string_view>("application/zstd") : pinned_content_type(kind);
  if (!expected || *expected == content_type) return {};
  return std::unexpected(FeedbackArtifactContentTypeMismatch{std::string(*expected), std::string(content_type)});
}

FeedbackArtifactVersionToken feedback_version_token(std::uint64_t device, std::uint64_t inode, std::uint64_t captured_length,
                                                    const std::array<std::uint8_t, 32>& prefix_digest) {
  constexpr std::string_view kDomain = "ostrawind feedback-artifact snapshot record v1";
  std::vector<std::uint8_t> input(kDomain.begin(), kDomain.end());
  input.push_back(1);
  for (std::uint64_t v : {device, inode, captured_length})
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  input.insert(input.end(), prefix_digest.begin(), prefix_digest.end());
  auto digest = base::blake3(input);
  return FeedbackArtifactVersionToken(base::base64url_encode(digest));
}

std::expected<FeedbackArtifactSnapshot, std::string> snapshot_feedback_artifact(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string("not owned by the daemon's user"));
  const std::uint64_t captured = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kFeedbackSnapshotCapBytes);
  base::Blake3 hasher;
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t remaining = captured;
  while (remaining > 0) {
    ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), remaining));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("file shrank while it was read"));
    hasher.update(std::span(buf.data(), static_cast<std::size_t>(n)));
    remaining -= static_cast<std::uint64_t>(n);
  }
  FeedbackArtifactSnapshot s;
  s.prefix_digest = hasher.finish();
  s.metadata = {FeedbackArtifactIdentityKindKnown::file, static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino), captured, base::hex_encode(s.prefix_digest)};
  s.token = feedback_version_token(s.metadata.device, s.metadata.inode, captured, s.prefix_digest);
  return s;
}

std::uint16_t KnownFeedbackArtifactError::http_status() const {
  static constexpr std::uint16_t kStatus[] = {400, 400, 400, 404, 409, 413, 500};
  return kStatus[v.index()];
}

std::uint16_t FeedbackArtifactError::http_status() const {
  const auto* known = error.known();
  return known ? known->http_status() : 500;
}

}  // namespace ow::core
