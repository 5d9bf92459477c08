// The Sigstore bundle verifier: a message-signature bundle over an artifact's SHA-256 digest is
// checked against a trusted root, step by step, and yields the signer's identity and OIDC issuer
// from the signing certificate. The first failing step answers; every reason is a fixed text.
// What the signer is trusted for (the publisher pins) is the caller's part.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "extensions/sigstore/der.hpp"
#include "extensions/sigstore/trusted_root.hpp"

namespace ow::extensions::sigstore {

struct BundleVerificationError {
  // In the order of the steps that report them.
  enum class Kind : std::uint8_t {
    MalformedBundle, UnsupportedBundle, SignatureNotBound, CertificateChain, SctVerification, IdentityExtraction,
    NoSigningTimeEvidence, SigningTimeEvidence, CertificateValidity, RekorTimestamp, TransparencyLogEntry,
    TransparencyLogInclusion
  };
  Kind kind = Kind::MalformedBundle;
  // The reason; for UnsupportedBundle the bundle's media type, as written.
  std::string reason;
  friend bool operator==(const BundleVerificationError&, const BundleVerificationError&) = default;
};

struct BundleSigner {
  std::string identity;  // the certificate's subject alternative name
  std::string issuer;    // the Fulcio OIDC issuer extension, as written
  std::int64_t signing_time = 0;
};

struct BundleVerificationInput {
  std::string_view bundle_json;
  Bytes artifact_digest;  // SHA-256 of the signed bytes
  const TrustedRoot& root;
  std::int64_t now = 0;  // seconds since the epoch
};

// The clock is read by the caller; the function is otherwise free of effects.
std::expected<BundleSigner, BundleVerificationError> verify_sigstore_bundle(const BundleVerificationInput& input);

}  // namespace ow::extensions::sigstore
