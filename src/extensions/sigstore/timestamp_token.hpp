// RFC 3161 timestamp responses: the granted response's signed TSTInfo, read with the DER reader,
// and its check against a timestamp authority's signing certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "extensions/sigstore/der.hpp"

namespace ow::extensions::sigstore {

struct TimestampToken {
  std::int64_t generation_time = 0;
  std::string imprint_algorithm;  // dotted OID
  Bytes imprint;                  // the hashed message
  Bytes tst_info;                 // the TSTInfo, whole: what the message-digest attribute covers
  std::string digest_algorithm;   // the signer's digest algorithm
  Bytes message_digest;           // the message-digest attribute's value
  bool content_type_is_tst_info = false;
  Bytes signed_attributes;        // the [0] attributes' content, signed as a SET
  std::string signature_algorithm;
  Bytes signature;
};

// A TimeStampResp whose status grants it and whose token is signed TSTInfo; nothing otherwise.
std::optional<TimestampToken> read_timestamp_response(Bytes der);

// The imprint is the hash of `signed_bytes`, the attributes cover the TSTInfo, and the signer's
// key (a DER SubjectPublicKeyInfo) signed the attributes.
bool timestamp_signed_by(const TimestampToken& token, Bytes signer_spki, Bytes signed_bytes);

}  // namespace ow::extensions::sigstore
