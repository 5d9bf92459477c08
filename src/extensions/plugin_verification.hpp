// Where a plugin package comes from. A signed package's Sigstore bundle is verified against the
// trusted root (extensions/sigstore), and its signer must be pinned by the trust policy for that
// plugin name; it then carries the verified provenance. An unsigned package is admitted only from
// the trusted local install directory and only when the policy allows unsigned local
// installation; it then carries the unsigned-local mark. A signed package is never treated as
// unsigned, whatever its signature's fate.
#pragma once

#include <cstdint>
#include <optional>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "config/global_blocks.hpp"
#include "core/catalog/plugin.hpp"
#include "extensions/plugin_package.hpp"
#include "extensions/sigstore/trusted_root.hpp"

namespace ow::extensions {

inline constexpr std::string_view kUnsignedLocalWarning = "Package is unsigned; creator not validated.";

struct ProvenanceError {
  enum class Kind : std::uint8_t { Issuer, Identity };
  Kind kind = Kind::Issuer;
  std::string display() const;
  friend bool operator==(const ProvenanceError&, const ProvenanceError&) = default;
};

class VerifiedProvenance {
 public:
  // The issuer is kept in its canonical form, which must be https.
  static std::expected<VerifiedProvenance, ProvenanceError> make(std::string_view issuer, std::string_view identity);
  const std::string& issuer() const { return issuer_; }
  const std::string& identity() const { return identity_; }
  friend bool operator==(const VerifiedProvenance&, const VerifiedProvenance&) = default;

 private:
  VerifiedProvenance(std::string issuer, std::string identity) : issuer_(std::move(issuer)), identity_(std::move(identity)) {}
  std::string issuer_;
  std::string identity_;
};

// The persisted provenance: "unsignedLocal" or {"verified": {"issuer", "identity"}}.
struct PluginProvenanceSnapshotV1 {
  struct Verified {
    std::string issuer;
    std::string identity;
    friend bool operator==(const Verified&, const Verified&) = default;
  };
  struct UnsignedLocal {
    friend bool operator==(const UnsignedLocal&, const UnsignedLocal&) = default;
  };
  std::variant<Verified, UnsignedLocal> v = UnsignedLocal{};
  static PluginProvenanceSnapshotV1 from_verified(const VerifiedProvenance& p) { return {Verified{p.issuer(), p.identity()}}; }
  bool unsigned_local() const { return std::holds_alternative<UnsignedLocal>(v); }
  friend bool operator==(const PluginProvenanceSnapshotV1&, const PluginProvenanceSnapshotV1&) = default;
};
boost::json::value provenance_snapshot_to_json(const PluginProvenanceSnapshotV1& snapshot);
// The reason text on failure.
std::expected<PluginProvenanceSnapshotV1, std::string> provenance_snapshot_from_json(const boost::json::value& value);

struct PluginVerificationOutcomeV1 {
  struct Verified {
    VerifiedProvenance provenance;
    core::PluginPackageDigestV1 package_digest;
  };
  struct UnsignedLocal {
    std::string warning;
  };
  std::variant<Verified, UnsignedLocal> v;
  const VerifiedProvenance* verified() const {
    const auto* ok = std::get_if<Verified>(&v);
    return ok ? &ok->provenance : nullptr;
  }
};

struct PluginVerificationErrorV1 {
  enum class Kind : std::uint8_t {
    MalformedBundle, UnsupportedBundle, SignatureNotBound, CertificateChain, SctVerification, IdentityExtraction,
    NoSigningTimeEvidence, SigningTimeEvidence, CertificateValidity, RekorTimestamp, TransparencyLogEntry,
    TransparencyLogInclusion, IssuerNotUrl, PublisherNotPinned, UnsignedDenied
  };
  Kind kind = Kind::UnsignedDenied;
  // The reason; the media type for UnsupportedBundle; the identity for PublisherNotPinned.
  std::string reason;
  std::string issuer;  // PublisherNotPinned: the canonical issuer
  std::string display() const;
  friend bool operator==(const PluginVerificationErrorV1&, const PluginVerificationErrorV1&) = default;
};

// The root signed packages are checked against, shared read-only by a pass's jobs.
using PluginTrustRootV1 = sigstore::TrustedRoot;
// The public-good Sigstore instance's root linked into the program, or the file the build setting
// `plugin_trust_root_file` names (empty in the product); the error reads "vendored production
// trust root rejected: " and the reason.
std::expected<PluginTrustRootV1, std::string> production_trusted_root();

struct PluginVerificationInputV1 {
  const PluginPackageV1& package;
  const core::PluginNameV1& discovered_name;
  const config::PluginTrustConfig& trust_policy;
  const PluginTrustRootV1& trusted_root;
  bool outside_local_install_dir = false;
  // Seconds since the epoch; the system clock when absent.
  std::optional<std::int64_t> now = std::nullopt;
};

std::expected<PluginVerificationOutcomeV1, PluginVerificationErrorV1> verify_plugin_package_v1(
    const PluginVerificationInputV1& input);

}  // namespace ow::extensions
