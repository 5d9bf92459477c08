#include "extensions/sigstore/signature_check.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace ow::extensions::sigstore {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CertificateFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A refused key or signature leaves entries in OpenSSL's per-thread error queue, where a later
// caller on this thread would read them as its own.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

const EVP_MD* evp_digest(HashAlgorithm hash) {
  switch (hash) {
    case HashAlgorithm::sha384: return EVP_sha384();
    case HashAlgorithm::sha512: return EVP_sha512();
    case HashAlgorithm::sha256: break;
  }
  return EVP_sha256();
}

KeyPtr read_key(Bytes spki) {
  if (spki.empty() || spki.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* at = spki.data();
  KeyPtr key(d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size())));
  // Trailing bytes after the key are no key.
  if (key && at != spki.data() + spki.size()) return nullptr;
  return key;
}

}  // namespace

std::vector<std::uint8_t> digest_of(HashAlgorithm hash, Bytes data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, evp_digest(hash), nullptr) != 1) return {};
  out.resize(size);
  return out;
}

std::optional<HashAlgorithm> hash_of_oid(std::string_view oid) {
  if (oid == "2.16.840.1.101.3.4.2.1") return HashAlgorithm::sha256;
  if (oid == "2.16.840.1.101.3.4.2.2") return HashAlgorithm::sha384;
  if (oid == "2.16.840.1.101.3.4.2.3") return HashAlgorithm::sha512;
  return std::nullopt;
}

bool verify_signature(Bytes spki, HashAlgorithm hash, Bytes data, Bytes signature) {
  const ClearErrorsOnExit clear;
  KeyPtr key = read_key(spki);
  if (!key) return false;
  const int type = EVP_PKEY_get_base_id(key.get());
  if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, evp_digest(hash), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

DigestSignatureCheck verify_digest_signature(Bytes cert_der, Bytes digest, Bytes signature) {
  const ClearErrorsOnExit clear;
  if (cert_der.empty() || cert_der.size() > static_cast<std::size_t>(LONG_MAX)) return DigestSignatureCheck::unsupported_key;
  const unsigned char* at = cert_der.data();
  std::unique_ptr<X509, CertificateFree> cert(d2i_X509(nullptr, &at, static_cast<long>(cert_der.size())));
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  if (!key) return DigestSignatureCheck::unsupported_key;
  const int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA) return DigestSignatureCheck::unsupported_key;
  std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
    return DigestSignatureCheck::unsupported_key;
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1
             ? DigestSignatureCheck::verified
             : DigestSignatureCheck::failed;
}

bool parses_as_x509(Bytes der) {
  const ClearErrorsOnExit clear;
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return false;
  const unsigned char* at = der.data();
  X509* cert = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
  const bool whole = cert != nullptr && at == der.data() + der.size();
  X509_free(cert);
  return whole;
}

}  // namespace ow::extensions::sigstore
