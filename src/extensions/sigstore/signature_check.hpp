// The verifier's cryptographic checks over OpenSSL (opened on first use, see
// base/crypto_library.cpp): signatures by a DER SubjectPublicKeyInfo key over data or over a
// digest already computed, the SHA-2 digests and whether bytes parse as X.509.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "extensions/sigstore/der.hpp"

namespace ow::extensions::sigstore {

enum class HashAlgorithm : std::uint8_t { sha256, sha384, sha512 };

std::vector<std::uint8_t> digest_of(HashAlgorithm hash, Bytes data);
// The hash an OID names (the SHA-2 algorithm OIDs), or nothing.
std::optional<HashAlgorithm> hash_of_oid(std::string_view oid);

// A DER signature (ECDSA, or RSA PKCS#1 v1.5) over `data` hashed with `hash`.
bool verify_signature(Bytes spki, HashAlgorithm hash, Bytes data, Bytes signature);

enum class DigestSignatureCheck : std::uint8_t { verified, failed, unsupported_key };
// A signature over the SHA-256 `digest` of the signed bytes by the key of the certificate
// `cert_der`, which must be an EC or RSA key.
DigestSignatureCheck verify_digest_signature(Bytes cert_der, Bytes digest, Bytes signature);

// Whether OpenSSL reads the bytes as exactly one X.509 certificate.
bool parses_as_x509(Bytes der);

}  // namespace ow::extensions::sigstore
