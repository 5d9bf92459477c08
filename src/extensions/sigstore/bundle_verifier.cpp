#include "extensions/sigstore/bundle_verifier.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "base/ascii.hpp"
#include "base/try.hpp"
#include "extensions/sigstore/bundle.hpp"
#include "extensions/sigstore/log_proofs.hpp"
#include "extensions/sigstore/signature_check.hpp"
#include "extensions/sigstore/timestamp_token.hpp"

namespace ow::extensions::sigstore {

namespace {

using VKind = BundleVerificationError::Kind;

constexpr std::string_view kCodeSigning = "1.3.6.1.5.5.7.3.3";
constexpr std::string_view kExtendedKeyUsage = "2.5.29.37";
constexpr std::string_view kSubjectAltName = "2.5.29.17";
constexpr std::string_view kSctList = "1.3.6.1.4.1.11129.2.4.2";
constexpr std::string_view kFulcioIssuerV1 = "1.3.6.1.4.1.57264.1.1";
constexpr std::string_view kFulcioIssuerV2 = "1.3.6.1.4.1.57264.1.8";
constexpr std::string_view kEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kEd25519 = "1.3.101.112";
constexpr std::int64_t kClockSkewSeconds = 60;

std::unexpected<BundleVerificationError> refuse(VKind kind, std::string_view reason) {
  return std::unexpected(BundleVerificationError{kind, std::string(reason)});
}

// X verifies Y: Y's signature over its to-be-signed bytes checks with X's key. Only ECDSA with
// SHA-256 or SHA-384 counts.
bool certificate_verifies(const CertificateView& x, const CertificateView& y) {
  std::optional<HashAlgorithm> hash;
  if (y.signature_algorithm == "1.2.840.10045.4.3.2") hash = HashAlgorithm::sha256;
  if (y.signature_algorithm == "1.2.840.10045.4.3.3") hash = HashAlgorithm::sha384;
  return hash && verify_signature(x.public_key_info, *hash, y.tbs, y.signature);
}

std::string hex_of(Bytes bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string standard_base64(Bytes bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The DER of the first CERTIFICATE block of a PEM text.
std::optional<Blob> pem_certificate(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const std::size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t body = begin + kBegin.size();
  const std::size_t end = pem.find(kEnd, body);
  if (end == std::string_view::npos) return std::nullopt;
  std::string text;
  for (const char c : pem.substr(body, end - body))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') text += c;
  return decode_base64_field(text);
}

// The algorithm of a trusted transparency-log key, as its SubjectPublicKeyInfo names it.
enum class LogKeyScheme : std::uint8_t { ecdsa, ed25519, other };
LogKeyScheme log_key_scheme(const Blob& key) {
  auto algorithm = public_key_algorithm(key);
  if (algorithm == kEcPublicKey) return LogKeyScheme::ecdsa;
  if (algorithm == kEd25519 || (!algorithm && key.size() == 32)) return LogKeyScheme::ed25519;
  return LogKeyScheme::other;
}

const TrustedLog* tlog_for(const TrustedRoot& root, const TransparencyLogEntry& entry) {
  if (!entry.log_id) return nullptr;
  for (const TrustedLog& log : root.tlogs)
    if (log.log_id && log.public_key && same_bytes(*log.log_id, *entry.log_id)) return &log;
  return nullptr;
}

struct SignedCertificateTimestamp {
  Bytes log_id;
  std::uint64_t timestamp = 0;
  Bytes extensions;
  std::uint8_t hash_algorithm = 0;
  std::uint8_t signature_algorithm = 0;
  Bytes signature;
};

std::uint64_t big_endian(Bytes bytes) {
  std::uint64_t v = 0;
  for (const std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// The RFC 6962 TLS list inside the extension's OCTET STRING.
std::optional<std::vector<SignedCertificateTimestamp>> read_sct_list(Bytes extension_value) {
  auto octets = der::read_only(extension_value);
  if (!octets || octets->tag != der::kOctetString) return std::nullopt;
  Bytes list = octets->content;
  if (list.size() < 2 || big_endian(list.first(2)) != list.size() - 2) return std::nullopt;
  list = list.subspan(2);
  std::vector<SignedCertificateTimestamp> scts;
  while (!list.empty()) {
    if (list.size() < 2) return std::nullopt;
    const std::size_t length = big_endian(list.first(2));
    if (list.size() - 2 < length || length < 47) return std::nullopt;
    const Bytes entry = list.subspan(2, length);
    list = list.subspan(2 + length);
    if (entry[0] != 0) return std::nullopt;
    SignedCertificateTimestamp sct;
    sct.log_id = entry.subspan(1, 32);
    sct.timestamp = big_endian(entry.subspan(33, 8));
    const std::size_t extensions_length = big_endian(entry.subspan(41, 2));
    if (entry.size() < 43 + extensions_length + 4) return std::nullopt;
    sct.extensions = entry.subspan(43, extensions_length);
    std::size_t at = 43 + extensions_length;
    sct.hash_algorithm = entry[at];
    sct.signature_algorithm = entry[at + 1];
    const std::size_t signature_length = big_endian(entry.subspan(at + 2, 2));
    at += 4;
    if (entry.size() - at != signature_length) return std::nullopt;
    sct.signature = entry.subspan(at);
    scts.push_back(sct);
  }
  return scts;
}

void append_big_endian(Blob& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

// One verification run over a read bundle.
class Verification {
 public:
  Verification(const BundleVerificationInput& input, const SigstoreBundle& bundle)
      : input_(input), root_(input.root), bundle_(bundle) {}

  std::expected<BundleSigner, BundleVerificationError> run() {
    OW_TRY(binding());
    OW_TRY(leaf_profile());
    OW_TRY(chain());
    OW_TRY(certificate_transparency());
    auto signer = OW_TRY(identity());
    auto time = OW_TRY(signing_time());
    if (time < *leaf_.not_before)
      return refuse(VKind::CertificateValidity, "certificate was not yet valid at the verified signing time");
    if (time > *leaf_.not_after)
      return refuse(VKind::CertificateValidity, "certificate had expired at the verified signing time");
    OW_TRY(entry_bodies());
    OW_TRY(inclusion());
    signer.signing_time = time;
    return signer;
  }

 private:
  using Step = std::expected<void, BundleVerificationError>;

  Bytes leaf_der() const { return bundle_.certificates.front(); }

  Step binding() {
    constexpr VKind k = VKind::SignatureNotBound;
    if (!bundle_.has_message_digest) return refuse(k, "bundle carries no message digest");
    if (bundle_.digest_algorithm != "SHA2_256") return refuse(k, "bundle digest algorithm is not sha-256");
    if (bundle_.digest.size() != 32 || !same_bytes(bundle_.digest, input_.artifact_digest))
      return refuse(k, "bundle digest does not match the package digest");
    switch (verify_digest_signature(leaf_der(), input_.artifact_digest, bundle_.signature)) {
      case DigestSignatureCheck::unsupported_key: return refuse(k, "signing key algorithm is unsupported");
      case DigestSignatureCheck::failed: return refuse(k, "signature does not verify over the package digest");
      case DigestSignatureCheck::verified: break;
    }
    return {};
  }

  Step leaf_profile() {
    constexpr VKind k = VKind::CertificateChain;
    auto leaf = parse_certificate(leaf_der());
    if (!leaf) return refuse(k, "signing certificate is malformed");
    leaf_ = std::move(*leaf);
    bool code_signing = false;
    if (const CertificateExtension* eku = leaf_.extension(kExtendedKeyUsage)) {
      auto list = der::read_only(eku->value);
      auto purposes = list && list->tag == der::kSequence ? der::read_children(list->content) : std::nullopt;
      for (const der::Tlv& purpose : purposes.value_or(std::vector<der::Tlv>{}))
        code_signing = code_signing || (purpose.tag == der::kOid && der::oid_text(purpose.content) == kCodeSigning);
    }
    if (!code_signing) return refuse(k, "signing certificate lacks the code signing extended key usage");
    return {};
  }

  Step chain() {
    constexpr VKind k = VKind::CertificateChain;
    for (const TrustedAuthority& authority : root_.certificate_authorities) {
      for (const std::optional<Blob>& raw : authority.certificates) {
        auto cert = raw ? parse_certificate(*raw) : std::nullopt;
        if (!cert) return refuse(k, "trusted fulcio material is unreadable");
        fulcio_.push_back(std::move(*cert));
      }
    }
    if (fulcio_.empty()) return refuse(k, "trusted root carries no fulcio certificates");
    for (const CertificateView& a : fulcio_) {
      if (!same_bytes(a.subject, leaf_.issuer) || !certificate_verifies(a, leaf_)) continue;
      bool anchored = a.self_issued() && certificate_verifies(a, a);
      for (const CertificateView& b : fulcio_)
        anchored = anchored || (same_bytes(b.subject, a.issuer) && certificate_verifies(b, a));
      if (anchored) {
        issuing_key_ = a.public_key_info;
        return {};
      }
    }
    if (bundle_.material == SigstoreBundle::Material::certificate_chain) {
      for (std::size_t i = 1; i < bundle_.certificates.size(); ++i) {
        auto cert = parse_certificate(bundle_.certificates[i]);
        if (!cert || !cert->is_ca() || !same_bytes(cert->subject, leaf_.issuer) || !certificate_verifies(*cert, leaf_))
          continue;
        for (const CertificateView& t : fulcio_) {
          if (same_bytes(t.subject, cert->issuer) && certificate_verifies(t, *cert)) {
            issuing_key_ = cert->public_key_info;
            return {};
          }
        }
      }
    }
    return refuse(k, "no trusted fulcio anchor verifies a chain to the signing certificate");
  }

  Step certificate_transparency() {
    constexpr VKind k = VKind::SctVerification;
    const CertificateExtension* extension = leaf_.extension(kSctList);
    if (!extension) return refuse(k, "certificate carries no signed certificate timestamps");
    auto scts = read_sct_list(extension->value);
    if (!scts) return refuse(k, "sct list is malformed");
    for (const TrustedLog& log : root_.ctlogs)
      if (!log.public_key || !log.log_id) return refuse(k, "trusted ct log material is unreadable");
    if (root_.ctlogs.empty()) return refuse(k, "trusted root carries no ct log keys");
    if (scts->empty()) return refuse(k, "certificate carries no signed certificate timestamps");
    auto tbs = tbs_without_extension(leaf_, kSctList);
    if (!tbs) return refuse(k, "pre-certificate reconstruction failed");
    const Blob issuer_key_hash = digest_of(HashAlgorithm::sha256, issuing_key_);
    std::vector<std::string> reasons;
    for (const SignedCertificateTimestamp& sct : *scts) {
      auto reason = check_sct(sct, *tbs, issuer_key_hash);
      if (!reason) return {};
      if (std::find(reasons.begin(), reasons.end(), *reason) == reasons.end()) reasons.push_back(*reason);
    }
    std::string joined;
    for (const std::string& reason : reasons) joined += (joined.empty() ? "" : "; ") + reason;
    return refuse(k, "no sct in the list verifies: " + joined);
  }

  // Nothing when the SCT verifies, else why not.
  std::optional<std::string> check_sct(const SignedCertificateTimestamp& sct, const Blob& tbs, const Blob& issuer_key_hash) {
    const TrustedLog* log = nullptr;
    for (const TrustedLog& candidate : root_.ctlogs)
      if (same_bytes(*candidate.log_id, sct.log_id)) log = log ? log : &candidate;
    if (!log) return "no trusted ct log key matches the sct log id";
    if (tbs.size() > 0xFFFFFF) return "sct data too large";
    if (sct.extensions.size() > 0xFFFF) return "sct extensions too large";
    Blob signed_data{0x00, 0x00};  // version v1, certificate_timestamp
    append_big_endian(signed_data, sct.timestamp, 8);
    append_big_endian(signed_data, 1, 2);  // precert_entry
    signed_data.insert(signed_data.end(), issuer_key_hash.begin(), issuer_key_hash.end());
    append_big_endian(signed_data, tbs.size(), 3);
    signed_data.insert(signed_data.end(), tbs.begin(), tbs.end());
    append_big_endian(signed_data, sct.extensions.size(), 2);
    signed_data.insert(signed_data.end(), sct.extensions.begin(), sct.extensions.end());
    std::optional<HashAlgorithm> hash;
    if (sct.hash_algorithm == 4) hash = HashAlgorithm::sha256;
    if (sct.hash_algorithm == 5) hash = HashAlgorithm::sha384;
    if (!hash || sct.signature_algorithm != 3) return "unsupported sct signature algorithm";
    if (!verify_signature(*log->public_key, *hash, signed_data, sct.signature)) return "sct signature verification failed";
    return std::nullopt;
  }

  std::expected<BundleSigner, BundleVerificationError> identity() {
    constexpr VKind k = VKind::IdentityExtraction;
    std::optional<std::string> uri;
    std::optional<std::string> email;
    if (const CertificateExtension* san = leaf_.extension(kSubjectAltName)) {
      auto names = der::read_only(san->value);
      auto items = names && names->tag == der::kSequence ? der::read_children(names->content) : std::nullopt;
      for (const der::Tlv& name : items.value_or(std::vector<der::Tlv>{})) {
        if (name.tag == 0x86 && !uri) uri = std::string(as_text(name.content));
        if (name.tag == 0x81 && !email) email = std::string(as_text(name.content));
      }
    }
    std::optional<std::string> issuer;
    if (const CertificateExtension* v2 = leaf_.extension(kFulcioIssuerV2)) {
      auto text = der::read_only(v2->value);
      if (text && text->tag == der::kUtf8String) issuer = std::string(as_text(text->content));
    } else if (const CertificateExtension* v1 = leaf_.extension(kFulcioIssuerV1)) {
      issuer = std::string(as_text(v1->value));
    }
    if (!uri && !email) return refuse(k, "certificate carries no san identity");
    if (!issuer) return refuse(k, "certificate carries no fulcio oidc issuer");
    BundleSigner signer{uri ? *uri : *email, *issuer, 0};
    if (signer.identity.empty() || signer.issuer.empty()) return refuse(k, "certificate identity or issuer is empty");
    return signer;
  }

  std::expected<std::int64_t, BundleVerificationError> signing_time() {
    std::optional<std::int64_t> earliest;
    const auto keep = [&](std::int64_t t) { earliest = earliest ? std::min(*earliest, t) : t; };
    if (!bundle_.rfc3161_timestamps.empty()) {
      auto times = OW_TRY(timestamp_authority_times());
      for (const std::int64_t t : times) keep(t);
    }
    for (const TransparencyLogEntry& entry : bundle_.tlog_entries) {
      if ((entry.kind != "hashedrekord" && entry.kind != "dsse") || entry.version != "0.0.1" ||
          !entry.signed_entry_timestamp || entry.integrated_time <= 0)
        continue;
      auto t = OW_TRY(entry_timestamp(entry));
      keep(t);
    }
    if (!earliest) return refuse(VKind::NoSigningTimeEvidence, "");
    return *earliest;
  }

  std::expected<std::vector<std::int64_t>, BundleVerificationError> timestamp_authority_times() {
    constexpr VKind k = VKind::SigningTimeEvidence;
    struct Authority {
      std::vector<CertificateView> chain;  // leaf first
      const ValidityWindow* window;
    };
    // Roots, then intermediates, then leaves, so that the first unreadable kind is named.
    const auto readable = [&](auto pick) {
      for (const TrustedAuthority& a : root_.timestamp_authorities)
        for (std::size_t i = 0; i < a.certificates.size(); ++i)
          if (pick(i, a.certificates.size()) && (!a.certificates[i] || !parse_certificate(*a.certificates[i])))
            return false;
      return true;
    };
    if (!readable([](std::size_t i, std::size_t n) { return i + 1 == n; }))
      return refuse(k, "trusted root tsa root certificates are unreadable");
    if (!readable([](std::size_t i, std::size_t n) { return i > 0 && i + 1 < n; }))
      return refuse(k, "trusted root tsa intermediate certificates are unreadable");
    if (!readable([](std::size_t i, std::size_t n) { return i == 0 && n > 1; }))
      return refuse(k, "trusted root tsa leaf certificates are unreadable");
    std::vector<Authority> authorities;
    for (const TrustedAuthority& a : root_.timestamp_authorities) {
      Authority authority{{}, &a.valid_for};
      for (const std::optional<Blob>& raw : a.certificates) authority.chain.push_back(*parse_certificate(*raw));
      if (!authority.chain.empty()) authorities.push_back(std::move(authority));
    }
    std::vector<std::int64_t> times;
    for (const Blob& response : bundle_.rfc3161_timestamps) {
      auto token = read_timestamp_response(response);
      const Authority* signer = nullptr;
      for (const Authority& a : authorities) {
        if (!token || !timestamp_signed_by(*token, a.chain.front().public_key_info, bundle_.signature)) continue;
        bool chained = true;
        for (std::size_t i = 0; i + 1 < a.chain.size(); ++i) chained = chained && certificate_verifies(a.chain[i + 1], a.chain[i]);
        if (chained) {
          signer = &a;
          break;
        }
      }
      if (!signer) return refuse(k, "rfc3161 timestamp verification failed");
      if (signer->window->malformed) return refuse(k, "trusted root tsa validity is malformed");
      if (!signer->window->covers(token->generation_time))
        return refuse(k, "tsa timestamp is outside the trust root validity window");
      times.push_back(token->generation_time);
    }
    return times;
  }

  std::expected<std::int64_t, BundleVerificationError> entry_timestamp(const TransparencyLogEntry& entry) {
    constexpr VKind k = VKind::RekorTimestamp;
    const TrustedLog* log = tlog_for(root_, entry);
    if (!log) return refuse(k, "no trusted rekor key for the entry's log id");
    switch (log_key_scheme(*log->public_key)) {
      case LogKeyScheme::ed25519: return refuse(k, "trusted rekor key is not ECDSA P-256 (Ed25519 is out of scope)");
      case LogKeyScheme::other: return refuse(k, "trusted rekor key is not ECDSA P-256 (unrecognized SPKI scheme)");
      case LogKeyScheme::ecdsa: break;
    }
    if (entry.log_index < 0) return refuse(k, "entry carries an invalid log index");
    boost::json::object payload;
    payload["body"] = standard_base64(entry.canonicalized_body);
    payload["integratedTime"] = entry.integrated_time;
    payload["logID"] = hex_of(*entry.log_id);
    payload["logIndex"] = entry.log_index;
    // boost::json keeps insertion order, which is the canonical (sorted) order here.
    const std::string text = boost::json::serialize(payload);
    if (!verify_signature(*log->public_key, HashAlgorithm::sha256, as_bytes(text), *entry.signed_entry_timestamp))
      return refuse(k, "signed entry timestamp signature verification failed");
    if (entry.integrated_time > input_.now + kClockSkewSeconds)
      return refuse(k, "integrated time is in the future beyond clock skew");
    return entry.integrated_time;
  }

  Step entry_bodies() {
    constexpr VKind k = VKind::TransparencyLogEntry;
    for (const TransparencyLogEntry& entry : bundle_.tlog_entries) {
      if (!tlog_for(root_, entry)) return refuse(k, "entry log id has no trusted rekor key");
      if (entry.kind != "hashedrekord" || entry.version != "0.0.1")
        return refuse(k, "transparency log entry kind or version is unsupported");
      boost::system::error_code ec;
      const boost::json::value body = boost::json::parse(as_text(entry.canonicalized_body), ec);
      const auto text = [&](std::initializer_list<std::string_view> path) -> const boost::json::string* {
        const boost::json::value* at = ec ? nullptr : &body;
        for (std::string_view key : path) at = at && at->is_object() ? at->get_object().if_contains(key) : nullptr;
        return at ? at->if_string() : nullptr;
      };
      const auto* kind = text({"kind"});
      const auto* api_version = text({"apiVersion"});
      const auto* algorithm = text({"spec", "data", "hash", "algorithm"});
      const auto* value = text({"spec", "data", "hash", "value"});
      const auto* signature = text({"spec", "signature", "content"});
      const auto* key = text({"spec", "signature", "publicKey", "content"});
      if (!kind || *kind != "hashedrekord" || !api_version || *api_version != "0.0.1" || !algorithm || !value ||
          !signature || !key)
        return refuse(k, "entry body is not parseable");
      if (*algorithm != "sha256") return refuse(k, "entry hash algorithm is unsupported");
      if (base::ascii_lowercase(*value) != hex_of(input_.artifact_digest))
        return refuse(k, "entry body hash does not match the package digest");
      auto entry_signature = decode_base64_field(*signature);
      if (!entry_signature || !same_bytes(*entry_signature, bundle_.signature))
        return refuse(k, "entry body signature does not match the bundle signature");
      auto pem = decode_base64_field(*key);
      auto cert = pem ? pem_certificate(as_text(*pem)) : std::nullopt;
      if (!cert || !parses_as_x509(*cert)) return refuse(k, "entry body certificate is not parseable");
      if (!same_bytes(*cert, leaf_der())) return refuse(k, "entry body certificate does not match the bundle certificate");
    }
    return {};
  }

  Step inclusion() {
    constexpr VKind k = VKind::TransparencyLogInclusion;
    for (const TransparencyLogEntry& entry : bundle_.tlog_entries) {
      if (!entry.inclusion_proof) return refuse(k, "entry carries no inclusion proof");
      const InclusionProof& proof = *entry.inclusion_proof;
      if (proof.log_index < 0 || proof.tree_size <= 0 || proof.log_index >= proof.tree_size)
        return refuse(k, "inclusion proof index or tree size is out of range");
      const auto index = static_cast<std::uint64_t>(proof.log_index);
      const auto size = static_cast<std::uint64_t>(proof.tree_size);
      const Blob leaf = merkle_leaf_hash(entry.canonicalized_body);
      if (proof.hashes.size() != inclusion_proof_length(index, size))
        return refuse(k, "inclusion proof length does not match the tree shape");
      auto folded = fold_inclusion_path(leaf, index, size, proof.hashes);
      if (!folded || !same_bytes(*folded, proof.root_hash)) return refuse(k, "inclusion proof does not hash to the root");
      auto checkpoint = proof.checkpoint ? parse_checkpoint(*proof.checkpoint) : std::nullopt;
      if (!checkpoint) return refuse(k, "checkpoint does not parse");
      if (!same_bytes(checkpoint->root_hash, proof.root_hash))
        return refuse(k, "checkpoint root hash does not match the inclusion proof root hash");
      if (auto r = checkpoint_signed(*checkpoint); !r) return r;
    }
    return {};
  }

  Step checkpoint_signed(const Checkpoint& checkpoint) {
    constexpr VKind k = VKind::TransparencyLogInclusion;
    struct Key {
      const Blob* spki;
      Bytes hint;
    };
    std::vector<Key> keys;
    for (const TrustedLog& log : root_.tlogs) {
      if (log.valid_for.malformed) return refuse(k, "trusted rekor keys are unreadable");
      if (log.has_validity && log.valid_for.start && *log.valid_for.start > input_.now) continue;
      if (!log.log_id) return refuse(k, "trusted rekor keys are unreadable");
      if (log.log_id->size() < 4 || !log.public_key || log_key_scheme(*log.public_key) != LogKeyScheme::ecdsa) continue;
      keys.push_back({&*log.public_key, Bytes(*log.log_id).first(4)});
    }
    for (const Key& key : keys)
      for (const Checkpoint::Signature& signature : checkpoint.signatures)
        if (same_bytes(signature.key_hint, key.hint) &&
            verify_signature(*key.spki, HashAlgorithm::sha256, as_bytes(checkpoint.signed_body), signature.signature))
          return {};
    return refuse(k, "no trusted rekor key verifies the checkpoint signature");
  }

  const BundleVerificationInput& input_;
  const TrustedRoot& root_;
  const SigstoreBundle& bundle_;
  CertificateView leaf_;
  std::vector<CertificateView> fulcio_;
  Bytes issuing_key_;
};

}  // namespace

std::expected<BundleSigner, BundleVerificationError> verify_sigstore_bundle(const BundleVerificationInput& input) {
  constexpr VKind k = VKind::MalformedBundle;
  auto bundle = read_bundle(input.bundle_json);
  if (!bundle)
    return refuse(k, bundle.error() == BundleReadError::not_utf8 ? "bundle bytes are not utf-8" : "bundle json is malformed");
  if (bundle->version == BundleVersion::unknown) return refuse(VKind::UnsupportedBundle, bundle->media_type);
  if (!structurally_valid(*bundle)) return refuse(k, "bundle fails structural validation");
  if (bundle->material == SigstoreBundle::Material::public_key) return refuse(VKind::UnsupportedBundle, bundle->media_type);
  if (bundle->certificates.empty()) return refuse(k, "bundle carries no signing certificate");
  if (bundle->content == SigstoreBundle::Content::dsse_envelope)
    return refuse(VKind::UnsupportedBundle, bundle->media_type);
  if (!parses_as_x509(bundle->certificates.front())) return refuse(k, "signing certificate does not parse");
  return Verification(input, *bundle).run();
}

}  // namespace ow::extensions::sigstore
