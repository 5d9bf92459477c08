// Where a plugin package comes from. An unsigned package is admitted only from the trusted local
// install directory and only when the trust policy allows unsigned local installation; it then
// carries the unsigned-local mark. Signed packages are refused: this build has no signature
// verifier, and a signed package is never treated as unsigned.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "config/global_blocks.hpp"
#include "core/catalog/plugin.hpp"
#include "extensions/plugin_package.hpp"

namespace ow::extensions {

inline constexpr std::string_view kUnsignedLocalWarning = "Package is unsigned; creator not validated.";
inline constexpr std::string_view kSignatureVerificationUnavailable =
    "signature verification is not available in this build";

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
  enum class Kind : std::uint8_t { UnsignedDenied, Unavailable };
  Kind kind = Kind::UnsignedDenied;
  std::string reason;
  std::string display() const;
  friend bool operator==(const PluginVerificationErrorV1&, const PluginVerificationErrorV1&) = default;
};

// The root signed packages are checked against. This build carries no trust material: the root
// loads and verifies nothing.
struct PluginTrustRootV1 {};
std::expected<PluginTrustRootV1, std::string> production_trusted_root();

struct PluginVerificationInputV1 {
  const PluginPackageV1& package;
  const core::PluginNameV1& discovered_name;
  const config::PluginTrustConfig& trust_policy;
  const PluginTrustRootV1& trusted_root;
  bool outside_local_install_dir = false;
};

std::expected<PluginVerificationOutcomeV1, PluginVerificationErrorV1> verify_plugin_package_v1(
    const PluginVerificationInputV1& input);

}  // namespace ow::extensions
