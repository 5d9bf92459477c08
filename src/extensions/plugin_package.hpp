// The plugin package file: one gzip member holding a strict ustar archive of exactly
// `manifest.json`, `bundle.wasm` and, for a signed package, `sigstore.bundle.json`. The reader
// takes the whole file in memory and refuses anything else (extension headers, links, look-alike
// paths, trailing data); every cap holds before memory is committed. The package digest is a
// SHA-256 over a framed, domain-separated manifest and module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalog/plugin.hpp"

namespace ow::extensions {

inline constexpr std::size_t kCompressedPackageCap = 67'108'864;
inline constexpr std::size_t kUncompressedArchiveCap = 71'434'240;
inline constexpr std::size_t kAggregateEntryCap = 71'368'704;
inline constexpr std::size_t kManifestCap = 65'536;
inline constexpr std::size_t kBundleCap = 67'108'864;
inline constexpr std::size_t kSigstoreBundleCap = 4'194'304;

// Text between double quotes, with the double quote, the backslash, newline, carriage return,
// tab and NUL escaped by a backslash and other control characters as \u{hex}.
std::string quote_text(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a complete UTF-8 character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);
// An entry path for messages: decoded leniently as UTF-8 and, beyond 256 bytes, cut at a
// character boundary and followed by U+2026.
std::string display_entry_path(std::string_view raw);

struct PluginPackageRejectionV1 {
  enum class Kind : std::uint8_t {
    RequiredEntryMissing, DuplicateEntry, DisallowedEntry, UnsupportedTypeFlag, ExtensionRecordRejected,
    EntryAliasesAllowedEntry, HeaderChecksumMismatch, SizeFieldOverflow, TruncatedEntry, TrailingGarbage,
    ConcatenatedMembers, LimitExceeded, InvalidGzip
  };
  Kind kind = Kind::InvalidGzip;
  // The entry name, the display path (unquoted), the extension kind or the reason.
  std::string text;
  // The type flag byte or the trailing byte count.
  std::uint64_t number = 0;

  std::string display() const;
  friend bool operator==(const PluginPackageRejectionV1&, const PluginPackageRejectionV1&) = default;
};

class PluginPackageV1 {
 public:
  std::string_view manifest_json() const { return manifest_; }
  std::string_view bundle_wasm() const { return bundle_; }
  std::optional<std::string_view> sigstore_bundle_json() const {
    if (!sigstore_) return std::nullopt;
    return std::string_view(*sigstore_);
  }
  const core::PluginPackageDigestV1& digest() const { return digest_; }

 private:
  friend std::expected<PluginPackageV1, PluginPackageRejectionV1> parse_plugin_package_v1(std::string_view);
  std::string manifest_;
  std::string bundle_;
  std::optional<std::string> sigstore_;
  core::PluginPackageDigestV1 digest_;
};

// Pure function of the bytes; no file access.
std::expected<PluginPackageV1, PluginPackageRejectionV1> parse_plugin_package_v1(std::string_view bytes);

// "ostrawind-plugin-v1\0", then the manifest and the module, each after its length as a
// big-endian u64. Neither function fails; the error type keeps callers uniform with the reader.
std::expected<std::string, PluginPackageRejectionV1> framed_plugin_input_v1(std::string_view manifest,
                                                                            std::string_view module);
std::expected<core::PluginPackageDigestV1, PluginPackageRejectionV1> framed_plugin_digest_v1(
    std::string_view manifest, std::string_view module);

}  // namespace ow::extensions
