// The reading side of the update feed: the channel index `channels.json`, the per-release
// `<version>/manifest.json`, the minisign signatures over their canonical bytes, the trust
// profile they are checked against, and the choice of the download for this build.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "base/semver.hpp"
#include "updater/error.hpp"
#include "updater/minisign.hpp"

namespace ow::updater {

inline constexpr std::size_t kIndexSizeLimit = 4096;
inline constexpr std::size_t kManifestSizeLimit = 65536;
// Every manifest lists all four, in this order; a build uses its own.
inline constexpr std::array<std::string_view, 4> kTargetIds = {"linux-amd64", "linux-arm64", "macos-amd64",
                                                               "macos-arm64"};

struct ChannelsMap {
  std::string latest;
  std::string stable;
  friend bool operator==(const ChannelsMap&, const ChannelsMap&) = default;
};
OW_RL_DECLARE(ChannelsMap);

struct ChannelsIndex {
  std::uint32_t schema = 0;
  std::string product;
  std::uint64_t seq = 0;
  std::vector<std::string> required_keys;
  ChannelsMap channels;
  friend bool operator==(const ChannelsIndex&, const ChannelsIndex&) = default;
};
OW_RL_DECLARE(ChannelsIndex);

struct TargetEntry {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const TargetEntry&, const TargetEntry&) = default;
};
OW_RL_DECLARE(TargetEntry);

struct Manifest {
  std::uint32_t schema = 0;
  std::string product;
  std::string version;
  std::string published_at;
  std::map<std::string, TargetEntry> targets;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};
OW_RL_DECLARE(Manifest);

struct UpdateCandidate {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  Manifest manifest;
  base::SemVer version;
  static std::expected<UpdateCandidate, UpdaterError> from_manifest(Manifest manifest, std::string_view target_id);
};

struct TrustedKey {
  std::string key_id;
  MinisignPublicKey key;
};

// The base URL every fetched URL must lie under, and the keys that may sign.
struct TrustProfile {
  std::string base_url;
  std::vector<TrustedKey> keyring;
  // A keyring of the one key in `public_key_text` (minisign's two-line public key form), or
  // none when the text is empty; the decoder's message when it does not decode.
  static std::expected<TrustProfile, std::string> from_settings(std::string base_url, std::string_view public_key_text);
};

struct FetchedDocument {
  std::string body;
  std::string final_url;   // where the body was read from, after redirects
};
// Called synchronously, once per document and signature, never concurrently.
using FetchFn = std::function<std::expected<FetchedDocument, FetchError>(const std::string& url)>;

std::expected<ChannelsIndex, UpdaterError> fetch_and_verify_index(const TrustProfile& profile, std::uint64_t last_seen,
                                                                  const FetchFn& fetch);
std::expected<Manifest, UpdaterError> fetch_and_verify_manifest(const TrustProfile& profile, std::string_view version,
                                                                const std::vector<std::string>& required_keys,
                                                                const FetchFn& fetch);

// Semantic Versioning 2.0.0 without pre-release or build metadata; InvalidVersion otherwise.
std::expected<base::SemVer, UpdaterError> parse_release_version(std::string_view text);
std::expected<void, UpdaterError> check_safe_integer(std::string_view field, std::uint64_t value);
std::expected<void, UpdaterError> validate_channels_index(const ChannelsIndex& index);
std::expected<void, UpdaterError> validate_manifest(const Manifest& manifest, std::string_view base_url,
                                                    std::string_view requested_version);
// "YYYY-MM-DDTHH:MM:SSZ" with real month lengths; InvalidTimestamp otherwise.
std::expected<void, UpdaterError> validate_published_at(std::string_view text);

// The signer's key ID: the first keyring key under which `signature_text` verifies over
// `canonical`, which must be one of `required_keys`.
std::expected<std::string, UpdaterError> verify_primary_signature(std::string_view canonical,
                                                                  std::string_view signature_text,
                                                                  const std::vector<std::string>& required_keys,
                                                                  const std::vector<TrustedKey>& keyring);
std::expected<void, UpdaterError> verify_required_signatures(std::string_view canonical,
                                                             const std::vector<std::string>& required_keys,
                                                             const std::map<std::string, std::string>& signatures,
                                                             const std::vector<TrustedKey>& keyring);

}  // namespace ow::updater
