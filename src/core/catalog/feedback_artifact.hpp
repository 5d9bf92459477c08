// Feedback artifacts a client may attach to a report: the manifest of immutable snapshots,
// their kinds with pinned content types, version tokens, and the errors of a retrieval.
// Everything is forward compatible: unknown kinds are carried, unknown entries and errors kept.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::core {

class FeedbackArtifactId {
 public:
  FeedbackArtifactId() = default;
  explicit FeedbackArtifactId(std::string t) : text_(std::move(t)) {}
  static FeedbackArtifactId mint();   // 16 random bytes, base64url without padding
  const std::string& as_str() const { return text_; }
  friend bool operator==(const FeedbackArtifactId&, const FeedbackArtifactId&) = default;

 private:
  std::string text_;
};
OW_RL_DECLARE(FeedbackArtifactId);

class FeedbackArtifactVersionToken {
 public:
  FeedbackArtifactVersionToken() = default;
  explicit FeedbackArtifactVersionToken(std::string t) : text_(std::move(t)) {}
  const std::string& as_str() const { return text_; }
  friend bool operator==(const FeedbackArtifactVersionToken&, const FeedbackArtifactVersionToken&) = default;

 private:
  std::string text_;
};
OW_RL_DECLARE(FeedbackArtifactVersionToken);

enum class FeedbackArtifactIdentityKindKnown { file };
using FeedbackArtifactIdentityKind = rl::Open<FeedbackArtifactIdentityKindKnown>;
OW_RL_DECLARE(FeedbackArtifactIdentityKind);

enum class FeedbackArtifactKindKnown { daemon_log, runtime_liveness, main_session, subagent_session };
using FeedbackArtifactKind = rl::Open<FeedbackArtifactKindKnown>;
OW_RL_DECLARE(FeedbackArtifactKind);
std::string_view as_str(const FeedbackArtifactKind& kind);
// The kind's pinned content type; none for an unknown kind.
std::optional<std::string_view> pinned_content_type(const FeedbackArtifactKind& kind);

struct FeedbackArtifactContentTypeMismatch {
  std::string expected;
  std::string received;
  std::string display() const;   // content-type mismatch: expected <e>, got <r>
  friend bool operator==(const FeedbackArtifactContentTypeMismatch&, const FeedbackArtifactContentTypeMismatch&) = default;
};
// Mode "zstd" expects application/zstd; "snapshot" and "full" the kind's pinned type (skipped
// for an unknown kind). The whole header value is compared exactly.
std::expected<void, FeedbackArtifactContentTypeMismatch> check_feedback_content_type(const FeedbackArtifactKind& kind,
                                                                                      std::string_view mode,
                                                                                      std::string_view content_type);

struct FeedbackArtifactSnapshotMetadata {
  FeedbackArtifactIdentityKind identity_kind = FeedbackArtifactIdentityKindKnown::file;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t captured_length = 0;
  std::string prefix_digest;   // 64 lower-case hex digits of the BLAKE3 digest
  friend bool operator==(const FeedbackArtifactSnapshotMetadata&, const FeedbackArtifactSnapshotMetadata&) = default;
};
OW_RL_DECLARE(FeedbackArtifactSnapshotMetadata);

inline constexpr std::uint64_t kFeedbackSnapshotCapBytes = 10485760;

struct KnownFeedbackArtifactManifestEntry {
  struct Available {
    FeedbackArtifactId artifact_id;
    std::string display_name;
    FeedbackArtifactKind kind;
    std::uint64_t byte_length;
    FeedbackArtifactVersionToken version_token;
    FeedbackArtifactSnapshotMetadata snapshot_metadata;
    std::optional<std::string> subagent_handle;
    friend bool operator==(const Available&, const Available&) = default;
  };
  struct Unavailable {
    FeedbackArtifactKind kind;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> byte_length;
    std::string reason;
    std::optional<std::string> subagent_handle;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<Available, Unavailable> v;
  friend bool operator==(const KnownFeedbackArtifactManifestEntry&, const KnownFeedbackArtifactManifestEntry&) = default;
};
OW_RL_DECLARE(KnownFeedbackArtifactManifestEntry);

// A recognised entry, or the JSON value as read when it is not one.
struct FeedbackArtifactManifestEntry {
  rl::KnownOr<KnownFeedbackArtifactManifestEntry> entry;
  friend bool operator==(const FeedbackArtifactManifestEntry&, const FeedbackArtifactManifestEntry&) = default;
};
OW_RL_DECLARE(FeedbackArtifactManifestEntry);

struct FeedbackArtifactManifest {
  std::vector<FeedbackArtifactManifestEntry> entries;
  friend bool operator==(const FeedbackArtifactManifest&, const FeedbackArtifactManifest&) = default;
};
OW_RL_DECLARE(FeedbackArtifactManifest);

struct KnownFeedbackArtifactError {
  struct Fields {
    std::string code;
    std::string message;
    friend bool operator==(const Fields&, const Fields&) = default;
  };
  struct Oversized {
    std::string code;
    std::string message;
    std::optional<std::uint64_t> byte_length;
    std::optional<std::uint64_t> limit;
    friend bool operator==(const Oversized&, const Oversized&) = default;
  };
  // MissingVersionToken, MalformedVersionToken, InvalidRetrievalMode, UnknownArtifact,
  // StaleSnapshot, OversizedArtifact, RetrievalFailed.
  std::variant<Fields, Fields, Fields, Fields, Fields, Oversized, Fields> v;
  std::uint16_t http_status() const;
  friend bool operator==(const KnownFeedbackArtifactError&, const KnownFeedbackArtifactError&) = default;
};
OW_RL_DECLARE(KnownFeedbackArtifactError);

struct FeedbackArtifactError {
  rl::KnownOr<KnownFeedbackArtifactError> error;
  std::uint16_t http_status() const;   // 500 for an unrecognised error
  friend bool operator==(const FeedbackArtifactError&, const FeedbackArtifactError&) = default;
};
OW_RL_DECLARE(FeedbackArtifactError);

}  // namespace ow::core
