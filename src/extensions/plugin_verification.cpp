#include "extensions/plugin_verification.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>

#include "base/file_ops.hpp"
#include "build_settings/build_settings.hpp"
#include "extensions/sigstore/bundle_verifier.hpp"
#include "extensions/sigstore/embedded_root.hpp"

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
  switch (kind) {
    case Kind::MalformedBundle: return "malformed sigstore bundle: " + reason;
    case Kind::UnsupportedBundle: return "unsupported sigstore bundle (media type " + quote_text(reason) + ")";
    case Kind::SignatureNotBound: return "signature is not bound to the package digest: " + reason;
    case Kind::CertificateChain: return "certificate chain verification failed: " + reason;
    case Kind::SctVerification: return "sct verification failed: " + reason;
    case Kind::IdentityExtraction: return "certificate identity extraction failed: " + reason;
    case Kind::NoSigningTimeEvidence: return "no verified signing-time evidence";
    case Kind::SigningTimeEvidence: return "signing-time evidence rejected: " + reason;
    case Kind::CertificateValidity: return "certificate validity does not cover the verified signing time: " + reason;
    case Kind::RekorTimestamp: return "rekor timestamp verification failed: " + reason;
    case Kind::TransparencyLogEntry: return "transparency log entry rejected: " + reason;
    case Kind::TransparencyLogInclusion: return "transparency log inclusion rejected: " + reason;
    case Kind::IssuerNotUrl: return "certificate issuer is not a parseable url";
    case Kind::PublisherNotPinned:
      return "plugin publisher is not authorized: identity " + quote_text(reason) + " from issuer " + quote_text(issuer) +
             "; pin this in plugin_trust.trusted_publishers";
    case Kind::UnsignedDenied: return "unsigned package denied by source policy: " + reason;
  }
  return reason;
}

std::expected<PluginTrustRootV1, std::string> production_trusted_root() {
  constexpr std::string_view kRejected = "vendored production trust root rejected: ";
  std::string text(sigstore::embedded_trusted_root_json());
  if (const std::string_view file = build_settings::plugin_trust_root_file(); !file.empty()) {
    auto read = base::read_file_nofollow(std::filesystem::path(file));
    if (!read) return std::unexpected(std::string(kRejected) + "cannot read " + std::string(file) + ": " + read.error().os_message());
    text = std::move(*read);
  }
  auto root = sigstore::parse_trusted_root(text);
  if (!root) return std::unexpected(std::string(kRejected) + root.error());
  return std::move(*root);
}

namespace {

using VerifyKind = PluginVerificationErrorV1::Kind;

std::unexpected<PluginVerificationErrorV1> verification_failure(VerifyKind kind, std::string reason,
                                                                std::string issuer = {}) {
  return std::unexpected(PluginVerificationErrorV1{kind, std::move(reason), std::move(issuer)});
}

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::expected<PluginVerificationOutcomeV1, PluginVerificationErrorV1> verify_signed(const PluginVerificationInputV1& input,
                                                                                    std::string_view bundle) {
  const auto& digest = input.package.digest().bytes();
  const sigstore::BundleVerificationInput check{bundle, sigstore::Bytes(digest.data(), digest.size()), input.trusted_root,
                                                input.now.value_or(system_seconds())};
  auto signer = sigstore::verify_sigstore_bundle(check);
  // The bundle verifier's kinds are the first twelve, in the same order.
  if (!signer) return verification_failure(static_cast<VerifyKind>(signer.error().kind), signer.error().reason);
  std::optional<std::string> issuer = config::canonical_issuer(signer->issuer);
  if (!issuer) return verification_failure(VerifyKind::IssuerNotUrl, {});
  const auto pinned = [&](const config::PluginPublisherTrustV1& pin) {
    return pin.plugin_name == input.discovered_name && config::canonical_issuer(pin.issuer) == issuer &&
           pin.identity == signer->identity;
  };
  const auto& pins = input.trust_policy.trusted_publishers;
  if (std::none_of(pins.begin(), pins.end(), pinned))
    return verification_failure(VerifyKind::PublisherNotPinned, signer->identity, *issuer);
  auto provenance = VerifiedProvenance::make(*issuer, signer->identity);
  if (!provenance)
    return verification_failure(VerifyKind::IdentityExtraction, "certificate identity violates trust policy bounds");
  return PluginVerificationOutcomeV1{PluginVerificationOutcomeV1::Verified{std::move(*provenance), input.package.digest()}};
}

}  // namespace

std::expected<PluginVerificationOutcomeV1, PluginVerificationErrorV1> verify_plugin_package_v1(
    const PluginVerificationInputV1& input) {
  if (auto bundle = input.package.sigstore_bundle_json()) return verify_signed(input, *bundle);
  if (input.outside_local_install_dir)
    return verification_failure(VerifyKind::UnsignedDenied,
                                "unsigned packages are only accepted from the trusted local install directory");
  if (!input.trust_policy.allow_unsigned_local)
    return verification_failure(VerifyKind::UnsignedDenied,
                                "unsigned local installation is not enabled by plugin trust policy");
  return PluginVerificationOutcomeV1{PluginVerificationOutcomeV1::UnsignedLocal{std::string(kUnsignedLocalWarning)}};
}

}  // namespace ow::extensions
