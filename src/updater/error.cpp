#include "updater/error.hpp"

#include <fmt/format.h>

namespace ow::updater {

FetchError FetchError::not_found(std::string url) { return {.kind = Kind::not_found, .url = std::move(url)}; }
FetchError FetchError::http(std::uint16_t status, std::string url) {
  return {.kind = Kind::http, .url = std::move(url), .status = status};
}
FetchError FetchError::body_too_large(std::uint64_t size, std::uint64_t limit) {
  return {.kind = Kind::body_too_large, .size = size, .limit = limit};
}
FetchError FetchError::network(std::string message) { return {.kind = Kind::network, .message = std::move(message)}; }

std::string FetchError::display() const {
  switch (kind) {
    case Kind::not_found: return "not found: " + url;
    case Kind::http: return fmt::format("HTTP {}: {}", status, url);
    case Kind::body_too_large:
      return fmt::format("response body size {} bytes exceeds transport limit {} bytes", size, limit);
    case Kind::network: return "network error: " + message;
  }
  return {};
}

UpdaterError UpdaterError::make(Kind kind, std::string first, std::string second) {
  return {.kind = kind, .first = std::move(first), .second = std::move(second), .fetch = std::nullopt};
}

UpdaterError UpdaterError::from_fetch(FetchError error) {
  return {.kind = Kind::Fetch, .first = {}, .second = {}, .fetch = std::move(error)};
}

std::string UpdaterError::display() const {
  const std::string& a = first;
  const std::string& b = second;
  switch (kind) {
    case Kind::DocumentTooLarge: return fmt::format("document exceeds size limit: {} bytes (max {})", a, b);
    case Kind::DuplicateMember: return "duplicate JSON member name: " + a;
    case Kind::UnsafeInteger: return fmt::format("integer {} exceeds safe bound (max 2^53-1): {}", a, b);
    case Kind::SchemaValidation: return "schema validation error: " + a;
    case Kind::Canonicalization: return "canonicalization error: " + a;
    case Kind::SignatureVerification: return fmt::format("signature verification failed: {}: {}", a, b);
    case Kind::MissingSignature: return "missing required signature for key ID: " + a;
    case Kind::UntrustedKeyId: return "untrusted key ID in required_keys: " + a;
    case Kind::AntiRollback: return fmt::format("anti-rollback: feed seq {} is older than last seen {}", a, b);
    case Kind::UrlPolicy: return "URL does not match trusted base URL profile: " + a;
    case Kind::ManifestVersionMismatch:
      return fmt::format("manifest version does not match path: field={}, path={}", a, b);
    case Kind::UnknownTargetId: return "unknown target ID: " + a;
    case Kind::InvalidVersion: return "invalid semver in channel version: " + a;
    case Kind::InvalidTimestamp: return "invalid timestamp format: " + a;
    case Kind::Fetch: return "fetch error: " + (fetch ? fetch->display() : std::string());
    case Kind::Deserialization: return "deserialization error: " + a;
    case Kind::MissingContentLength: return "Content-Length header is missing";
    case Kind::DownloadTooLarge: return fmt::format("download size {} bytes exceeds ceiling {} bytes", a, b);
    case Kind::DownloadSizeMismatch: return fmt::format("downloaded size {} does not match Content-Length {}", a, b);
    case Kind::Sha256Mismatch: return fmt::format("SHA-256 mismatch: expected {}, computed {}", a, b);
    case Kind::ZipEntryCount: return "ZIP archive must contain exactly one file entry, found " + a;
    case Kind::ZipEntryNotFile: return "ZIP entry is not a regular file: " + a;
    case Kind::ZipPathTraversal: return "ZIP entry path traversal detected: " + a;
    case Kind::ZipAbsolutePath: return "ZIP entry has absolute path: " + a;
    case Kind::DecompressedTooLarge: return fmt::format("decompressed size {} exceeds limit {}", a, b);
    case Kind::ArchMismatch: return fmt::format("binary architecture mismatch: expected {}, found {}", a, b);
    case Kind::UnrecognizedFormat: return "unsupported or unrecognized binary format";
    case Kind::TargetIsSymlink: return "target path is a symlink: " + a;
    case Kind::ParentDirWritable: return "target parent directory is group- or world-writable: " + a;
    case Kind::NotOwnedByCurrentUser: return fmt::format("target is not owned by current user: uid {} (expected {})", a, b);
    case Kind::HomebrewManaged: return "target is managed by Homebrew; use 'brew upgrade' instead: " + a;
    case Kind::VersionStringNotFound: return "version string not found in binary; expected " + a;
    case Kind::MacSignatureCheck: return "macOS signature check failed: " + a;
    case Kind::UnsafeFileMode:
      return fmt::format("file mode is unsafe for {}: {} (expected 0o755 with no setuid/setgid); a restrictive umask "
                         "may remove required permissions when files are created; retry with (umask 022; ostrawind "
                         "update)",
                         a, b);
    case Kind::ReplacementIo: return "replacement i/o error: " + a;
    case Kind::ReplacementFailed: return "replacement failed: " + a;
    case Kind::LockError: return "update lock error: " + a;
  }
  return {};
}

}  // namespace ow::updater
