#include "extensions/sigstore/bundle.hpp"

#include <charconv>

#include <boost/json.hpp>

#include "base/utf8.hpp"

namespace ow::extensions::sigstore {

namespace {

namespace json = boost::json;

// Reading stops at the first member of the wrong type; `ok` records it.
class BundleFields {
 public:
  bool ok = true;

  const json::object* object(const json::object& parent, std::string_view key) {
    const json::value* value = parent.if_contains(key);
    if (!value || value->is_null()) return nullptr;
    if (!value->is_object()) ok = false;
    return value->if_object();
  }
  const json::array* array(const json::object& parent, std::string_view key) {
    const json::value* value = parent.if_contains(key);
    if (!value || value->is_null()) return nullptr;
    if (!value->is_array()) ok = false;
    return value->if_array();
  }
  std::optional<std::string> text(const json::object& parent, std::string_view key) {
    const json::value* value = parent.if_contains(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return std::string(value->get_string());
  }
  std::optional<Blob> bytes(const json::object& parent, std::string_view key) {
    auto encoded = text(parent, key);
    if (!encoded) return std::nullopt;
    auto decoded = decode_base64_field(*encoded);
    if (!decoded) ok = false;
    return decoded;
  }
  Blob bytes_or_empty(const json::object& parent, std::string_view key) { return bytes(parent, key).value_or(Blob{}); }
  // int64 in protobuf's JSON form: a decimal string or an integral number.
  std::int64_t integer(const json::object& parent, std::string_view key) {
    const json::value* value = parent.if_contains(key);
    if (!value || value->is_null()) return 0;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(value->get_uint64());
    if (value->is_string()) {
      const std::string_view s = value->get_string();
      std::int64_t out = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return out;
    }
    ok = false;
    return 0;
  }
};

TransparencyLogEntry read_entry(const json::object& o, BundleFields& f) {
  TransparencyLogEntry entry;
  entry.log_index = f.integer(o, "logIndex");
  if (const json::object* id = f.object(o, "logId")) entry.log_id = f.bytes_or_empty(*id, "keyId");
  if (const json::object* kv = f.object(o, "kindVersion")) {
    entry.has_kind_version = true;
    entry.kind = f.text(*kv, "kind").value_or("");
    entry.version = f.text(*kv, "version").value_or("");
  }
  entry.integrated_time = f.integer(o, "integratedTime");
  if (const json::object* promise = f.object(o, "inclusionPromise"))
    entry.signed_entry_timestamp = f.bytes_or_empty(*promise, "signedEntryTimestamp");
  if (const json::object* p = f.object(o, "inclusionProof")) {
    InclusionProof proof;
    proof.log_index = f.integer(*p, "logIndex");
    proof.root_hash = f.bytes_or_empty(*p, "rootHash");
    proof.tree_size = f.integer(*p, "treeSize");
    if (const json::array* hashes = f.array(*p, "hashes")) {
      for (const json::value& h : *hashes) {
        if (!h.is_string()) {
          f.ok = false;
          break;
        }
        auto decoded = decode_base64_field(h.get_string());
        if (!decoded) f.ok = false;
        proof.hashes.push_back(decoded.value_or(Blob{}));
      }
    }
    if (const json::object* checkpoint = f.object(*p, "checkpoint"))
      proof.checkpoint = f.text(*checkpoint, "envelope").value_or("");
    entry.inclusion_proof = std::move(proof);
  }
  entry.canonicalized_body = f.bytes_or_empty(o, "canonicalizedBody");
  return entry;
}

void read_material(const json::object& m, SigstoreBundle& bundle, BundleFields& f) {
  using Material = SigstoreBundle::Material;
  int chosen = 0;
  if (const json::object* key = f.object(m, "publicKey")) {
    (void)key;
    bundle.material = Material::public_key;
    ++chosen;
  }
  if (const json::object* chain = f.object(m, "x509CertificateChain")) {
    bundle.material = Material::certificate_chain;
    ++chosen;
    if (const json::array* certs = f.array(*chain, "certificates")) {
      for (const json::value& cert : *certs) {
        if (!cert.is_object()) {
          f.ok = false;
          break;
        }
        bundle.certificates.push_back(f.bytes_or_empty(cert.get_object(), "rawBytes"));
      }
    }
  }
  if (const json::object* cert = f.object(m, "certificate")) {
    bundle.material = Material::certificate;
    ++chosen;
    bundle.certificates.push_back(f.bytes_or_empty(*cert, "rawBytes"));
  }
  // A oneof holds one member at most.
  if (chosen > 1) f.ok = false;
  if (const json::array* entries = f.array(m, "tlogEntries")) {
    for (const json::value& e : *entries) {
      if (!e.is_object()) {
        f.ok = false;
        break;
      }
      bundle.tlog_entries.push_back(read_entry(e.get_object(), f));
    }
  }
  if (const json::object* data = f.object(m, "timestampVerificationData")) {
    if (const json::array* stamps = f.array(*data, "rfc3161Timestamps")) {
      for (const json::value& s : *stamps) {
        if (!s.is_object()) {
          f.ok = false;
          break;
        }
        bundle.rfc3161_timestamps.push_back(f.bytes_or_empty(s.get_object(), "signedTimestamp"));
      }
    }
  }
}

}  // namespace

BundleVersion bundle_version(std::string_view media_type) {
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.1") return BundleVersion::v0_1;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.2") return BundleVersion::v0_2;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.3" ||
      media_type == "application/vnd.dev.sigstore.bundle.v0.3+json")
    return BundleVersion::v0_3;
  return BundleVersion::unknown;
}

std::expected<SigstoreBundle, BundleReadError> read_bundle(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return std::unexpected(BundleReadError::not_utf8);
  boost::system::error_code ec;
  json::value document = json::parse(bytes, ec);
  if (ec || !document.is_object()) return std::unexpected(BundleReadError::malformed);
  const json::object& o = document.get_object();
  BundleFields f;
  SigstoreBundle bundle;
  auto media_type = f.text(o, "mediaType");
  // Without its media type a document is not a bundle of any version.
  if (!media_type) return std::unexpected(BundleReadError::malformed);
  bundle.media_type = *media_type;
  bundle.version = bundle_version(bundle.media_type);
  if (const json::object* material = f.object(o, "verificationMaterial")) read_material(*material, bundle, f);
  const json::object* message = f.object(o, "messageSignature");
  const json::object* envelope = f.object(o, "dsseEnvelope");
  if (message && envelope) f.ok = false;
  if (message) {
    bundle.content = SigstoreBundle::Content::message_signature;
    if (const json::object* digest = f.object(*message, "messageDigest")) {
      bundle.has_message_digest = true;
      bundle.digest_algorithm = f.text(*digest, "algorithm").value_or("");
      bundle.digest = f.bytes_or_empty(*digest, "digest");
    }
    bundle.signature = f.bytes_or_empty(*message, "signature");
  } else if (envelope) {
    bundle.content = SigstoreBundle::Content::dsse_envelope;
    bundle.dsse_payload_empty = f.bytes_or_empty(*envelope, "payload").empty();
    if (const json::array* signatures = f.array(*envelope, "signatures")) bundle.dsse_signature_count = signatures->size();
  }
  if (!f.ok) return std::unexpected(BundleReadError::malformed);
  return bundle;
}

bool structurally_valid(const SigstoreBundle& bundle) {
  using Content = SigstoreBundle::Content;
  using Material = SigstoreBundle::Material;
  switch (bundle.content) {
    case Content::none: return false;
    case Content::message_signature:
      if (bundle.signature.empty()) return false;
      break;
    case Content::dsse_envelope:
      if (bundle.dsse_payload_empty || bundle.dsse_signature_count != 1) return false;
      break;
  }
  if (bundle.material == Material::none) return false;
  for (const Blob& cert : bundle.certificates)
    if (cert.empty()) return false;
  for (const TransparencyLogEntry& entry : bundle.tlog_entries) {
    if (!entry.log_id || !entry.has_kind_version) return false;
    if (bundle.version == BundleVersion::v0_1) {
      if (!entry.signed_entry_timestamp) return false;
    } else if (!entry.inclusion_proof || !entry.inclusion_proof->checkpoint) {
      return false;
    }
  }
  if (bundle.version == BundleVersion::v0_3 && bundle.material == Material::certificate_chain) return false;
  return !bundle.tlog_entries.empty() || !bundle.rfc3161_timestamps.empty();
}

}  // namespace ow::extensions::sigstore
