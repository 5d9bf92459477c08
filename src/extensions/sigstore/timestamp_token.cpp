#include "extensions/sigstore/timestamp_token.hpp"

#include "extensions/sigstore/signature_check.hpp"

namespace ow::extensions::sigstore {

namespace {

constexpr std::string_view kSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kTstInfo = "1.2.840.113549.1.9.16.1.4";
constexpr std::string_view kContentTypeAttribute = "1.2.840.113549.1.9.3";
constexpr std::string_view kMessageDigestAttribute = "1.2.840.113549.1.9.4";

std::optional<std::vector<der::Tlv>> children_of(const der::Tlv& tlv, std::uint8_t tag) {
  if (tlv.tag != tag) return std::nullopt;
  return der::read_children(tlv.content);
}

std::optional<std::string> algorithm_oid(const der::Tlv& algorithm) {
  auto parts = children_of(algorithm, der::kSequence);
  if (!parts || parts->empty() || parts->front().tag != der::kOid) return std::nullopt;
  return der::oid_text(parts->front().content);
}

// The hash a signer's signature algorithm implies; the digest algorithm when it names none.
std::optional<HashAlgorithm> signature_hash(std::string_view signature_algorithm, std::string_view digest_algorithm) {
  if (signature_algorithm == "1.2.840.10045.4.3.2" || signature_algorithm == "1.2.840.113549.1.1.11")
    return HashAlgorithm::sha256;
  if (signature_algorithm == "1.2.840.10045.4.3.3" || signature_algorithm == "1.2.840.113549.1.1.12")
    return HashAlgorithm::sha384;
  if (signature_algorithm == "1.2.840.10045.4.3.4" || signature_algorithm == "1.2.840.113549.1.1.13")
    return HashAlgorithm::sha512;
  return hash_of_oid(digest_algorithm);
}

bool read_attributes(const der::Tlv& attributes, TimestampToken& token) {
  auto items = children_of(attributes, der::kContext0);
  if (!items) return false;
  token.signed_attributes = attributes.content;
  for (const der::Tlv& item : *items) {
    auto parts = children_of(item, der::kSequence);
    if (!parts || parts->size() != 2 || (*parts)[0].tag != der::kOid) return false;
    auto oid = der::oid_text((*parts)[0].content);
    auto values = children_of((*parts)[1], der::kSet);
    if (!oid || !values || values->size() != 1) return false;
    const der::Tlv& value = values->front();
    if (*oid == kMessageDigestAttribute && value.tag == der::kOctetString) token.message_digest = value.content;
    if (*oid == kContentTypeAttribute && value.tag == der::kOid)
      token.content_type_is_tst_info = der::oid_text(value.content) == kTstInfo;
  }
  return true;
}

bool read_tst_info(Bytes econtent, TimestampToken& token) {
  auto info = der::read_only(econtent);
  if (!info) return false;
  auto fields = children_of(*info, der::kSequence);
  // version, policy, messageImprint, serialNumber, genTime, ...
  if (!fields || fields->size() < 5) return false;
  token.tst_info = info->whole;
  auto imprint = children_of((*fields)[2], der::kSequence);
  if (!imprint || imprint->size() != 2 || (*imprint)[1].tag != der::kOctetString) return false;
  auto imprint_algorithm = algorithm_oid((*imprint)[0]);
  auto time = der::time_value((*fields)[4]);
  if (!imprint_algorithm || !time || (*fields)[4].tag != der::kGeneralizedTime) return false;
  token.imprint_algorithm = std::move(*imprint_algorithm);
  token.imprint = (*imprint)[1].content;
  token.generation_time = *time;
  return true;
}

}  // namespace

std::optional<TimestampToken> read_timestamp_response(Bytes bytes) {
  auto response = der::read_only(bytes);
  if (!response) return std::nullopt;
  auto parts = children_of(*response, der::kSequence);
  if (!parts || parts->size() != 2) return std::nullopt;
  auto status = children_of((*parts)[0], der::kSequence);
  // granted (0) or granted with modifications (1)
  if (!status || status->empty() || status->front().tag != der::kInteger || status->front().content.size() != 1 ||
      status->front().content[0] > 1)
    return std::nullopt;
  auto content_info = children_of((*parts)[1], der::kSequence);
  if (!content_info || content_info->size() != 2 || (*content_info)[0].tag != der::kOid ||
      der::oid_text((*content_info)[0].content) != kSignedData)
    return std::nullopt;
  auto explicit_content = children_of((*content_info)[1], der::kContext0);
  if (!explicit_content || explicit_content->size() != 1) return std::nullopt;
  auto signed_data = children_of(explicit_content->front(), der::kSequence);
  // version, digestAlgorithms, encapContentInfo, [certificates], [crls], signerInfos
  if (!signed_data || signed_data->size() < 4) return std::nullopt;
  TimestampToken token;
  auto encapsulated = children_of((*signed_data)[2], der::kSequence);
  if (!encapsulated || encapsulated->size() != 2 || (*encapsulated)[0].tag != der::kOid ||
      der::oid_text((*encapsulated)[0].content) != kTstInfo)
    return std::nullopt;
  auto econtent = children_of((*encapsulated)[1], der::kContext0);
  if (!econtent || econtent->size() != 1 || econtent->front().tag != der::kOctetString ||
      !read_tst_info(econtent->front().content, token))
    return std::nullopt;
  auto signer_infos = children_of(signed_data->back(), der::kSet);
  if (!signer_infos || signer_infos->size() != 1) return std::nullopt;
  auto signer = children_of(signer_infos->front(), der::kSequence);
  // version, sid, digestAlgorithm, signedAttrs, signatureAlgorithm, signature, [unsignedAttrs]
  if (!signer || signer->size() < 6) return std::nullopt;
  auto digest_algorithm = algorithm_oid((*signer)[2]);
  auto signature_algorithm = algorithm_oid((*signer)[4]);
  if (!digest_algorithm || !signature_algorithm || !read_attributes((*signer)[3], token) ||
      (*signer)[5].tag != der::kOctetString)
    return std::nullopt;
  token.digest_algorithm = std::move(*digest_algorithm);
  token.signature_algorithm = std::move(*signature_algorithm);
  token.signature = (*signer)[5].content;
  return token;
}

bool timestamp_signed_by(const TimestampToken& token, Bytes signer_spki, Bytes signed_bytes) {
  auto imprint_hash = hash_of_oid(token.imprint_algorithm);
  auto digest_hash = hash_of_oid(token.digest_algorithm);
  auto signing_hash = signature_hash(token.signature_algorithm, token.digest_algorithm);
  if (!imprint_hash || !digest_hash || !signing_hash || !token.content_type_is_tst_info) return false;
  if (!same_bytes(digest_of(*imprint_hash, signed_bytes), token.imprint)) return false;
  if (!same_bytes(digest_of(*digest_hash, token.tst_info), token.message_digest)) return false;
  // The attributes are signed in their SET form, though carried as [0].
  const std::vector<std::uint8_t> attributes = der::encode(der::kSet, token.signed_attributes);
  return verify_signature(signer_spki, *signing_hash, attributes, token.signature);
}

}  // namespace ow::extensions::sigstore
