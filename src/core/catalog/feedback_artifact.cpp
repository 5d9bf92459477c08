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

std::uint16_t KnownFeedbackArtifactError::http_status() const {
  static constexpr std::uint16_t kStatus[] = {400, 400, 400, 404, 409, 413, 500};
  return kStatus[v.index()];
}

std::uint16_t FeedbackArtifactError::http_status() const {
  const auto* known = error.known();
  return known ? known->http_status() : 500;
}

}  // namespace ow::core
