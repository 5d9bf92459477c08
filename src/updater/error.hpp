// The errors of the self-updater: `FetchError` of the fetch functions its callers supply, and
// `UpdaterError` of every updater operation. Each carries its kind and the values its display
// text names, in the order the text names them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ow::updater {

struct FetchError {
  enum class Kind : std::uint8_t { not_found, http, body_too_large, network };
  Kind kind = Kind::network;
  std::string url;              // not_found, http
  std::uint16_t status = 0;     // http
  std::uint64_t size = 0;       // body_too_large
  std::uint64_t limit = 0;      // body_too_large
  std::string message;          // network

  static FetchError not_found(std::string url);
  static FetchError http(std::uint16_t status, std::string url);
  static FetchError body_too_large(std::uint64_t size, std::uint64_t limit);
  static FetchError network(std::string message);
  std::string display() const;
  friend bool operator==(const FetchError&, const FetchError&) = default;
};

struct UpdaterError {
  enum class Kind : std::uint8_t {
    DocumentTooLarge, DuplicateMember, UnsafeInteger, SchemaValidation, Canonicalization, SignatureVerification,
    MissingSignature, UntrustedKeyId, AntiRollback, UrlPolicy, ManifestVersionMismatch, UnknownTargetId,
    InvalidVersion, InvalidTimestamp, Fetch, Deserialization, MissingContentLength, DownloadTooLarge,
    DownloadSizeMismatch, Sha256Mismatch, ZipEntryCount, ZipEntryNotFile, ZipPathTraversal, ZipAbsolutePath,
    DecompressedTooLarge, ArchMismatch, UnrecognizedFormat, TargetIsSymlink, ParentDirWritable,
    NotOwnedByCurrentUser, HomebrewManaged, VersionStringNotFound, MacSignatureCheck, UnsafeFileMode,
    ReplacementIo, ReplacementFailed, LockError
  };
  Kind kind = Kind::ReplacementFailed;
  // The values the display text names, in its order (numbers in decimal).
  std::string first;
  std::string second;
  std::optional<FetchError> fetch;   // Fetch

  static UpdaterError make(Kind kind, std::string first = {}, std::string second = {});
  static UpdaterError from_fetch(FetchError error);
  std::string display() const;
  friend bool operator==(const UpdaterError&, const UpdaterError&) = default;
};

}  // namespace ow::updater
