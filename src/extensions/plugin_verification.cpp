#include "extensions/plugin_verification.hpp"

#include <boost/json.hpp>

namespace ow::extensions {

std::string ProvenanceError::display() const {
  if (kind == Kind::Issuer) return "issuer must be canonical before provenance construction";
  return "identity violates trust policy bounds";
}

std::expected<VerifiedProvenance, ProvenanceError> VerifiedProvenance::make(std::string_view issuer,
                                                                            std::string_view identity) {
  std::optional<std::string> canonical = config::canonical_issuer(issuer);
  if (!canonical || !canonical->starts_with("https://")) return std::unexpected(ProvenanceError{ProvenanceError::Kind::Issuer});
  if (!config::validate_trust_identity(identity)) return std::unexpected(ProvenanceError{ProvenanceError::Kind::Identity});
  return VerifiedProvenance(std::move(*canonical), std::string(identity));
}

boost::json::value provenance_snapshot_to_json(const PluginProvenanceSnapshotV1& snapshot) {
  if (snapshot.unsigned_local()) return boost::json::string("unsignedLocal");
  const auto& v = std::get<PluginProvenanceSnapshotV1::Verified>(snapshot.v);
  boost::json::object inner;
  inner["issuer"] = v.issuer;
  inner["identity"] = v.identity;
  boost::json::object outer;
  outer["verified"] = std::move(inner);
  return outer;
}

std::expected<PluginProvenanceSnapshotV1, std::string> provenance_snapshot_from_json(const boost::json::value& value) {
  if (const auto* s = value.if_string()) {
    if (*s == "unsignedLocal") return PluginProvenanceSnapshotV1{};
    return std::unexpected("unknown provenance variant `" + std::string(*s) + "`, expected `unsignedLocal` or `verified`");
  }
  const auto* outer = value.if_object();
  if (!outer || outer->size() != 1 || !outer->contains("verified"))
    return std::unexpected(std::string("provenance must be \"unsignedLocal\" or an object with the single member \"verified\""));
  const auto* inner = outer->at("verified").if_object();
  if (!inner) return std::unexpected(std::string("provenance \"verified\" must be an object"));
  for (const auto& member : *inner)
    if (member.key() != "issuer" && member.key() != "identity")
      return std::unexpected("unknown field `" + std::string(member.key()) + "`, expected `issuer` or `identity`");
  const auto* issuer = inner->if_contains("issuer");
  const auto* identity = inner->if_contains("identity");
  if (!issuer || !issuer->is_string()) return std::unexpected(std::string("missing or non-string field `issuer`"));
  if (!identity || !identity->is_string()) return std::unexpected(std::string("missing or non-string field `identity`"));
  auto provenance = VerifiedProvenance::make(issuer->get_string(), identity->get_string());
  if (!provenance) return std::unexpected(provenance.error().display());
  return PluginProvenanceSnapshotV1::from_verified(*provenance);
}

std::string PluginVerificationErrorV1::display() const {
  if (kind == Kind::UnsignedDenied) return "unsigned package denied by source policy: " + reason;
  return reason;
}

std::expected<PluginTrustRootV1, std::string> production_trusted_root() { return PluginTrustRootV1{}; }

std::expected<PluginVerificationOutcomeV1, PluginVerificationErrorV1> verify_plugin_package_v1(
    const PluginVerificationInputV1& input) {
  using K = PluginVerificationErrorV1::Kind;
  if (input.package.sigstore_bundle_json())
    return std::unexpected(PluginVerificationErrorV1{K::Unavailable, std::string(kSignatureVerificationUnavailable)});
  if (input.outside_local_install_dir)
    return std::unexpected(PluginVerificationErrorV1{
        K::UnsignedDenied, "unsigned packages are only accepted from the trusted local install directory"});
  if (!input.trust_policy.allow_unsigned_local)
    return std::unexpected(
        PluginVerificationErrorV1{K::UnsignedDenied, "unsigned local installation is not enabled by plugin trust policy"});
  return PluginVerificationOutcomeV1{PluginVerificationOutcomeV1::UnsignedLocal{std::string(kUnsignedLocalWarning)}};
}

}  // namespace ow::extensions
