// A small DER reader: only what the signing-certificate checks, the certificate transparency
// step and the timestamp responses need. Tags are one byte, lengths definite (short form, or long
// form with 1 to 8 length bytes); every value must lie inside the one that encloses it. Views
// point into the caller's bytes, which must outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ow::extensions::sigstore {

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
inline bool same_bytes(Bytes a, Bytes b) { return as_text(a) == as_text(b); }

namespace der {

inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kUtf8String = 0x0C;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kContext0 = 0xA0;
inline constexpr std::uint8_t kContext3 = 0xA3;

struct Tlv {
  std::uint8_t tag = 0;
  Bytes content;
  Bytes whole;  // tag, length and content
};

// The value at the front of `input`; `rest` (when given) gets the bytes after it.
std::optional<Tlv> read(Bytes input, Bytes* rest = nullptr);
// Exactly one value filling `input`.
std::optional<Tlv> read_only(Bytes input);
// Every value of a constructed value's content, which they must fill exactly.
std::optional<std::vector<Tlv>> read_children(Bytes content);
// The dotted text of an OID's content.
std::optional<std::string> oid_text(Bytes content);
// Seconds since the epoch of a UTCTime or GeneralizedTime (whole seconds, "Z").
std::optional<std::int64_t> time_value(const Tlv& value);
// Tag, minimal definite length, content.
std::vector<std::uint8_t> encode(std::uint8_t tag, Bytes content);

}  // namespace der

struct CertificateExtension {
  std::string oid;
  bool critical = false;
  Bytes value;  // the OCTET STRING's content
  Bytes whole;
};

// A certificate as the verifier reads it; every view points into `der`.
struct CertificateView {
  Bytes der;
  Bytes tbs;                        // the to-be-signed SEQUENCE, whole
  std::string signature_algorithm;  // dotted OID
  Bytes signature;                  // the BIT STRING's bits
  Bytes issuer;                     // Name, whole
  Bytes subject;                    // Name, whole
  Bytes public_key_info;            // SubjectPublicKeyInfo, whole
  std::optional<std::int64_t> not_before;
  std::optional<std::int64_t> not_after;
  std::vector<CertificateExtension> extensions;

  const CertificateExtension* extension(std::string_view oid) const;
  bool self_issued() const { return same_bytes(issuer, subject); }
  // Basic constraints present with the CA flag TRUE.
  bool is_ca() const;
};

std::optional<CertificateView> parse_certificate(Bytes der);

// The to-be-signed bytes with the extension `oid` taken out, encoded again (the pre-certificate
// a CT log signed). Nothing when the certificate has no such extension.
std::optional<std::vector<std::uint8_t>> tbs_without_extension(const CertificateView& cert, std::string_view oid);

// The algorithm OID of a SubjectPublicKeyInfo, or nothing when the bytes are not one.
std::optional<std::string> public_key_algorithm(Bytes spki);

}  // namespace ow::extensions::sigstore
