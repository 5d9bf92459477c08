// The catalog behind the feedback artifact routes. Each build snapshots the daemon log, the
// runtime liveness trail, the main session log and every sub-agent log under fresh random
// identifiers; a retrieval proves the file still holds the catalogued bytes before it returns
// them (session logs in their redacted export form). All file work is synchronous.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/catalog/feedback_artifact.hpp"
#include "core/ids/session_id.hpp"

namespace ow::daemon::feedback_artifact_service {

inline constexpr std::uint64_t kCapturedPrefixLimit = 10'485'760;
inline constexpr std::uint64_t kZstdSourceLimit = 33'554'432;
inline constexpr std::uint64_t kRetrievalBudget = 41'943'040;

enum class ArtifactRetrievalMode { snapshot, full, zstd };

struct ArtifactCatalogEntry {
  struct Available {
    std::string display_name;
    core::FeedbackArtifactKind kind;
    core::FeedbackArtifactVersionToken version_token;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t byte_length = 0;
    std::uint64_t captured_length = 0;
    std::array<std::uint8_t, 32> prefix_digest{};
    std::string prefix_digest_hex;
    std::filesystem::path parent;
    std::filesystem::path file_name;
    std::optional<std::string> subagent_handle;
  };
  struct Unavailable {
    std::string display_name;
    core::FeedbackArtifactKind kind;
    std::string reason;
    std::optional<std::string> subagent_handle;
  };
  std::variant<Available, Unavailable> v;
};

// Subtracts its amount from the shared counter when dropped.
class RetrievalBudgetReservation {
 public:
  RetrievalBudgetReservation(std::shared_ptr<std::atomic<std::uint64_t>> budget, std::uint64_t amount)
      : budget_(std::move(budget)), amount_(amount) {}
  RetrievalBudgetReservation(RetrievalBudgetReservation&& other) noexcept
      : budget_(std::move(other.budget_)), amount_(other.amount_) {}
  RetrievalBudgetReservation& operator=(RetrievalBudgetReservation&&) = delete;
  ~RetrievalBudgetReservation() {
    if (budget_) budget_->fetch_sub(amount_);
  }
  std::uint64_t amount() const { return amount_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> budget_;
  std::uint64_t amount_ = 0;
};

struct RetrievedArtifact {
  std::string content_type;
  std::string body;
  std::shared_ptr<RetrievalBudgetReservation> reservation;
  std::uint64_t body_length = 0;
  std::uint64_t raw_source_length = 0;
};

class ArtifactRetrievalError {
 public:
  enum class Kind { missing_version, invalid_mode, unknown_artifact, stale_snapshot, oversized, retrieval_failed };
  static ArtifactRetrievalError missing_version() { return {Kind::missing_version}; }
  static ArtifactRetrievalError invalid_mode() { return {Kind::invalid_mode}; }
  static ArtifactRetrievalError unknown_artifact() { return {Kind::unknown_artifact}; }
  static ArtifactRetrievalError stale_snapshot() { return {Kind::stale_snapshot}; }
  static ArtifactRetrievalError oversized(std::uint64_t byte_length, std::uint64_t limit) {
    ArtifactRetrievalError e{Kind::oversized};
    e.byte_length = byte_length;
    e.limit = limit;
    return e;
  }
  static ArtifactRetrievalError retrieval_failed(std::string internal) {
    ArtifactRetrievalError e{Kind::retrieval_failed};
    e.internal = std::move(internal);
    return e;
  }
  Kind kind;
  std::uint64_t byte_length = 0;
  std::uint64_t limit = 0;
  std::string internal;   // never sent to the client

  std::string_view code() const;
  std::pair<std::uint16_t, core::FeedbackArtifactError> to_feedback_error() const;
};

struct CatalogInputs {
  std::optional<std::filesystem::path> daemon_log;
  std::optional<std::filesystem::path> runtime_liveness;
  std::filesystem::path sessions_root;
  core::SessionId session_id;
};

class ArtifactCatalog {
 public:
  ArtifactCatalog() : budget_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  static ArtifactCatalog make() { return ArtifactCatalog(); }

  bool built() const { return built_; }
  void replace(std::unordered_map<std::string, ArtifactCatalogEntry> entries);
  std::vector<core::FeedbackArtifactManifestEntry> to_manifest() const;
  std::expected<RetrievedArtifact, ArtifactRetrievalError> retrieve(std::string_view id, std::string_view version,
                                                                    ArtifactRetrievalMode mode,
                                                                    const std::optional<std::string>& correlation_id) const;
  std::uint64_t budget_in_use() const { return budget_->load(); }

 private:
  std::expected<RetrievedArtifact, ArtifactRetrievalError> retrieve_entry(const ArtifactCatalogEntry::Available& entry,
                                                                          ArtifactRetrievalMode mode) const;
  std::unordered_map<std::string, ArtifactCatalogEntry> entries_;
  bool built_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> budget_;
};

// Catalogs one file: its parent opened as a directory, the file beside it without following a
// link, a regular file owned by our effective user; the first 10 MiB are hashed.
ArtifactCatalogEntry snapshot_artifact(const std::filesystem::path& parent, const std::filesystem::path& file_name,
                                       core::FeedbackArtifactKind kind, std::string display_name,
                                       std::optional<std::string> handle);
std::unordered_map<std::string, ArtifactCatalogEntry> build_feedback_catalog(const CatalogInputs& inputs);
void prepare_feedback_catalog_for_manifest(ArtifactCatalog& catalog, const CatalogInputs& inputs);
void ensure_feedback_catalog(ArtifactCatalog& catalog, const CatalogInputs& inputs);

// base64url(BLAKE3("ostrawind.feedback_artifact.v1" || 0x01 || dev || ino || captured || digest)).
core::FeedbackArtifactVersionToken artifact_version_token(std::int64_t device, std::uint64_t inode,
                                                          std::uint64_t captured_length,
                                                          const std::array<std::uint8_t, 32>& digest);

// What the daemon keeps for the feedback routes: the log path (empty when it logs elsewhere),
// the liveness trail path when it keeps one, and the one catalog behind its mutex.
struct FeedbackArtifacts {
  std::filesystem::path daemon_log_path;
  std::optional<std::filesystem::path> runtime_liveness_path;
  std::mutex mutex;
  ArtifactCatalog catalog;
};

}  // namespace ow::daemon::feedback_artifact_service
