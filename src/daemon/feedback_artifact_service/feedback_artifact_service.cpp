#include "daemon/feedback_artifact_service/feedback_artifact_service.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "daemon/feedback_artifact_service/feedback_export.hpp"
#include "daemon/history/atomic_files.hpp"

namespace ow::daemon::feedback_artifact_service {
namespace {

namespace fs = std::filesystem;
using core::FeedbackArtifactKind;
using core::FeedbackArtifactKindKnown;

constexpr std::string_view kTarget = "ostrawind_daemon::feedback_artifact_service";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OpenFailure {
  bool parent = false;   // the directory, not the file, failed to open
  int error = 0;
};

std::expected<Fd, OpenFailure> open_beside(const fs::path& parent, const fs::path& file_name) {
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(OpenFailure{true, errno});
  Fd file(::openat(dir.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(OpenFailure{false, errno});
  return file;
}

// Reads up to `length` bytes from offset 0; stops early at end of file.
std::expected<std::string, int> read_prefix(int fd, std::uint64_t length) {
  std::string bytes(length, '\0');
  std::uint64_t filled = 0;
  while (filled < length) {
    ssize_t n = ::read(fd, bytes.data() + filled, length - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    filled += static_cast<std::uint64_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::array<std::uint8_t, 32> digest_of(std::string_view bytes) { return base::blake3(bytes); }

bool is_session_kind(const FeedbackArtifactKind& kind) {
  auto k = kind.known();
  return k == FeedbackArtifactKindKnown::main_session || k == FeedbackArtifactKindKnown::subagent_session;
}

std::string content_type_for(const FeedbackArtifactKind& kind) {
  auto pinned = core::pinned_content_type(kind);
  return pinned ? std::string(*pinned) : std::string("application/octet-stream");
}

ArtifactCatalogEntry unavailable(std::string display_name, FeedbackArtifactKind kind, std::string reason,
                                 std::optional<std::string> handle = std::nullopt) {
  return {ArtifactCatalogEntry::Unavailable{std::move(display_name), std::move(kind), std::move(reason), std::move(handle)}};
}

std::pair<fs::path, fs::path> split_path(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return {parent, path.filename()};
}

// "subagent-<handle>.jsonl" in the session directory, sorted by name.
std::vector<std::pair<std::string, fs::path>> list_subagent_logs(const fs::path& session_dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(session_dir, ec);
  if (ec) return {};
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    constexpr std::string_view kPrefix = "subagent-";
    constexpr std::string_view kSuffix = ".jsonl";
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
      continue;
    out.emplace_back(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()), entry.path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.filename() < b.second.filename(); });
  return out;
}

void insert(std::unordered_map<std::string, ArtifactCatalogEntry>& map, ArtifactCatalogEntry entry) {
  map.emplace(core::FeedbackArtifactId::mint().as_str(), std::move(entry));
}

std::string_view kind_name(const FeedbackArtifactKind& kind) { return core::as_str(kind); }

}  // namespace

core::FeedbackArtifactVersionToken artifact_version_token(std::int64_t device, std::uint64_t inode,
                                                          std::uint64_t captured_length,
                                                          const std::array<std::uint8_t, 32>& digest) {
  constexpr std::string_view kDomain = "ostrawind.feedback_artifact.v1";
  std::vector<std::uint8_t> input(kDomain.begin(), kDomain.end());
  input.push_back(0x01);
  for (std::uint64_t v : {static_cast<std::uint64_t>(device), inode, captured_length})
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  input.insert(input.end(), digest.begin(), digest.end());
  return core::FeedbackArtifactVersionToken(base::base64url_encode(base::blake3(input)));
}

ArtifactCatalogEntry snapshot_artifact(const fs::path& parent, const fs::path& file_name, FeedbackArtifactKind kind,
                                       std::string display_name, std::optional<std::string> handle) {
  auto fail = [&](std::string reason) { return unavailable(std::move(display_name), kind, std::move(reason), handle); };
  auto opened = open_beside(parent, file_name);
  if (!opened) {
    const std::string text = std::strerror(opened.error().error);
    return fail(opened.error().parent ? "failed to open parent directory: " + text : "failed to open artifact: " + text);
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::string("failed to stat artifact: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("not owned by current user");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t captured = std::min(size, kCapturedPrefixLimit);
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(std::string("seek failed: ") + std::strerror(errno));
  auto bytes = read_prefix(fd, captured);
  if (!bytes) return fail(std::string("read failed: ") + std::strerror(bytes.error()));
  ArtifactCatalogEntry::Available a;
  a.display_name = std::move(display_name);
  a.kind = std::move(kind);
  a.device = static_cast<std::int64_t>(st.st_dev);
  a.inode = static_cast<std::uint64_t>(st.st_ino);
  a.byte_length = size;
  a.captured_length = captured;   // the size-based length, even when fewer bytes were read
  a.prefix_digest = digest_of(*bytes);
  a.prefix_digest_hex = base::hex_encode(a.prefix_digest);
  a.version_token = artifact_version_token(a.device, a.inode, a.captured_length, a.prefix_digest);
  a.parent = parent;
  a.file_name = file_name;
  a.subagent_handle = std::move(handle);
  return {std::move(a)};
}

std::unordered_map<std::string, ArtifactCatalogEntry> build_feedback_catalog(const CatalogInputs& inputs) {
  std::unordered_map<std::string, ArtifactCatalogEntry> map;
  if (inputs.daemon_log) {
    auto [parent, name] = split_path(*inputs.daemon_log);
    insert(map, snapshot_artifact(parent, name, FeedbackArtifactKindKnown::daemon_log, "daemon log", std::nullopt));
  } else {
    insert(map, unavailable("daemon log", FeedbackArtifactKindKnown::daemon_log, "daemon log path not available"));
  }
  if (inputs.runtime_liveness) {
    auto [parent, name] = split_path(*inputs.runtime_liveness);
    std::string display = name.string();
    if (display.empty()) display = "runtime liveness trail";
    insert(map, snapshot_artifact(parent, name, FeedbackArtifactKindKnown::runtime_liveness, std::move(display),
                                  std::nullopt));
  } else {
    insert(map, unavailable("runtime liveness trail", FeedbackArtifactKindKnown::runtime_liveness,
                            "runtime liveness trail path not available"));
  }
  const fs::path session_dir = history::resolve_session_dir(inputs.sessions_root, inputs.session_id);
  insert(map, snapshot_artifact(session_dir, "log.jsonl", FeedbackArtifactKindKnown::main_session, "main session log",
                                std::nullopt));
  for (auto& [handle, path] : list_subagent_logs(session_dir))
    insert(map, snapshot_artifact(session_dir, path.filename(), FeedbackArtifactKindKnown::subagent_session,
                                  "subagent: " + handle, handle));
  return map;
}

void ArtifactCatalog::replace(std::unordered_map<std::string, ArtifactCatalogEntry> entries) {
  entries_ = std::move(entries);
  built_ = true;
}

void prepare_feedback_catalog_for_manifest(ArtifactCatalog& catalog, const CatalogInputs& inputs) {
  catalog.replace(build_feedback_catalog(inputs));
}

void ensure_feedback_catalog(ArtifactCatalog& catalog, const CatalogInputs& inputs) {
  if (!catalog.built()) catalog.replace(build_feedback_catalog(inputs));
}

std::vector<core::FeedbackArtifactManifestEntry> ArtifactCatalog::to_manifest() const {
  using Known = core::KnownFeedbackArtifactManifestEntry;
  std::vector<core::FeedbackArtifactManifestEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    Known known;
    if (const auto* a = std::get_if<ArtifactCatalogEntry::Available>(&entry.v)) {
      known.v = Known::Available{core::FeedbackArtifactId(id),
                                 a->display_name,
                                 a->kind,
                                 a->byte_length,
                                 a->version_token,
                                 {core::FeedbackArtifactIdentityKindKnown::file, static_cast<std::uint64_t>(a->device),
                                  a->inode, a->captured_length, a->prefix_digest_hex},
                                 a->subagent_handle};
    } else {
      const auto& u = std::get<ArtifactCatalogEntry::Unavailable>(entry.v);
      known.v = Known::Unavailable{u.kind, u.display_name, std::nullopt, u.reason, u.subagent_handle};
    }
    out.push_back(core::FeedbackArtifactManifestEntry{std::move(known)});
  }
  return out;
}

std::expected<RetrievedArtifact, ArtifactRetrievalError> ArtifactCatalog::retrieve(
    std::string_view id, std::string_view version, ArtifactRetrievalMode mode,
    const std::optional<std::string>& correlation_id) const {
  std::string_view kind = "unknown";
  auto result = [&]() -> std::expected<RetrievedArtifact, ArtifactRetrievalError> {
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return std::unexpected(ArtifactRetrievalError::unknown_artifact());
    if (const auto* u = std::get_if<ArtifactCatalogEntry::Unavailable>(&it->second.v)) {
      kind = kind_name(u->kind);
      return std::unexpected(ArtifactRetrievalError::stale_snapshot());
    }
    const auto& a = std::get<ArtifactCatalogEntry::Available>(it->second.v);
    kind = kind_name(a.kind);
    if (a.version_token.as_str() != version) return std::unexpected(ArtifactRetrievalError::stale_snapshot());
    return retrieve_entry(a, mode);
  }();
  if (!result)
    OW_LOG_WARN(kTarget, "feedback artifact retrieval failed", {"correlation_id", correlation_id.value_or("none")},
                {"artifact_kind", kind}, {"error_code", result.error().code()});
  return result;
}

std::expected<RetrievedArtifact, ArtifactRetrievalError> ArtifactCatalog::retrieve_entry(
    const ArtifactCatalogEntry::Available& a, ArtifactRetrievalMode mode) const {
  using E = ArtifactRetrievalError;
  if (mode == ArtifactRetrievalMode::full && a.byte_length > kCapturedPrefixLimit)
    return std::unexpected(E::oversized(a.byte_length, kCapturedPrefixLimit));
  if (mode == ArtifactRetrievalMode::zstd && a.byte_length > kZstdSourceLimit)
    return std::unexpected(E::oversized(a.byte_length, kZstdSourceLimit));
  const std::uint64_t amount = mode == ArtifactRetrievalMode::snapshot ? a.captured_length : a.byte_length;
  const std::uint64_t before = budget_->fetch_add(amount);
  const std::uint64_t total = before + amount < before ? UINT64_MAX : before + amount;
  auto reservation = std::make_shared<RetrievalBudgetReservation>(budget_, amount);
  if (total > kRetrievalBudget) return std::unexpected(E::retrieval_failed("concurrent retrieval memory budget exhausted"));

  auto opened = open_beside(a.parent, a.file_name);
  if (!opened) {
    if (opened.error().error == ENOENT) return std::unexpected(E::stale_snapshot());
    return std::unexpected(E::retrieval_failed("artifact open failed"));
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(E::stale_snapshot());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (static_cast<std::int64_t>(st.st_dev) != a.device || static_cast<std::uint64_t>(st.st_ino) != a.inode ||
      !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || size < a.captured_length ||
      (mode == ArtifactRetrievalMode::full && size != a.byte_length) ||
      (mode == ArtifactRetrievalMode::zstd && size < a.byte_length))
    return std::unexpected(E::stale_snapshot());
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(E::retrieval_failed("seek failed"));
  auto bytes = read_prefix(fd, amount);
  if (!bytes || bytes->size() != amount) return std::unexpected(E::stale_snapshot());
  if (digest_of(std::string_view(*bytes).substr(0, a.captured_length)) != a.prefix_digest)
    return std::unexpected(E::stale_snapshot());
  if (is_session_kind(a.kind)) *bytes = feedback_export::redact_history_for_export(*bytes);

  RetrievedArtifact out;
  if (mode == ArtifactRetrievalMode::zstd) {
    std::string compressed(ZSTD_compressBound(bytes->size()), '\0');
    const std::size_t n = ZSTD_compress(compressed.data(), compressed.size(), bytes->data(), bytes->size(), 3);
    if (ZSTD_isError(n)) return std::unexpected(E::retrieval_failed("zstd compression failed"));
    compressed.resize(n);
    bytes->clear();
    bytes->shrink_to_fit();
    out.content_type = "application/zstd";
    out.body = std::move(compressed);
    out.raw_source_length = a.byte_length;
  } else {
    out.content_type = content_type_for(a.kind);
    out.body = std::move(*bytes);
    out.raw_source_length = out.body.size();
  }
  out.body_length = out.body.size();
  out.reservation = std::move(reservation);
  return out;
}

std::string_view ArtifactRetrievalError::code() const {
  switch (kind) {
    case Kind::missing_version: return "missing_version_token";
    case Kind::invalid_mode: return "invalid_retrieval_mode";
    case Kind::unknown_artifact: return "unknown_artifact";
    case Kind::stale_snapshot: return "stale_snapshot";
    case Kind::oversized: return "oversized_artifact";
    case Kind::retrieval_failed: return "retrieval_failed";
  }
  return "retrieval_failed";
}

std::pair<std::uint16_t, core::FeedbackArtifactError> ArtifactRetrievalError::to_feedback_error() const {
  using Known = core::KnownFeedbackArtifactError;
  using F = Known::Fields;
  auto fields = [&](std::string_view message) { return F{std::string(code()), std::string(message)}; };
  Known known;
  switch (kind) {
    case Kind::missing_version:
      known.v.emplace<0>(fields("the 'version' query parameter is required"));
      break;
    case Kind::invalid_mode:
      known.v.emplace<2>(fields("the 'mode' query parameter must be 'snapshot', 'full', or 'zstd'"));
      break;
    case Kind::unknown_artifact:
      known.v.emplace<3>(fields("the artifact id is unknown in this daemon run"));
      break;
    case Kind::stale_snapshot:
      known.v.emplace<4>(fields("the snapshot is stale, mismatched, or cannot be reproduced exactly"));
      break;
    case Kind::oversized:
      known.v.emplace<5>(Known::Oversized{std::string(code()), "the artifact exceeds the maximum allowed size",
                                          byte_length, limit});
      break;
    case Kind::retrieval_failed:
      known.v.emplace<6>(fields("an internal error prevented retrieval of the artifact"));
      break;
  }
  const std::uint16_t status = known.http_status();
  return {status, core::FeedbackArtifactError{std::move(known)}};
}

}  // namespace ow::daemon::feedback_artifact_service
