// libcrypto is opened on first use instead of at program load: mapping and relocating it cost
// every process about two milliseconds and a hundred page faults, and commands such as `--version`
// never hash or verify anything. The OpenSSL functions we call are defined here
// and forwarded; a new one needs its line below (the linker names it otherwise). Unlike libcurl
// and libgit2, a missing libcrypto ends the process: its callers check credentials and digests.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/crypto_library.hpp"

#include <cstdint>

#include "base/required_library.hpp"

namespace ow::base {

namespace {

constexpr const char* kLibrary = "libcrypto.so.3";
constexpr const char* kPackage = "libssl3";

void* crypto_symbol(const char* name) {
  keep_crypto_state_at_exit();
  return required_library_symbol(kLibrary, kPackage, name);
}

}  // namespace

void keep_crypto_state_at_exit() {
  static const bool done = [] {
    OptionalLibrary library = open_optional_library(kLibrary, "libcrypto", kPackage);
    int (*init)(std::uint64_t, const OPENSSL_INIT_SETTINGS*) = nullptr;
    library.bind("OPENSSL_init_crypto", init);
    return init != nullptr && init(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  }();
  (void)done;
}

}  // namespace ow::base

#define OW_CRYPTO_FORWARD(ret, name, params, args) OW_FORWARD_THROUGH(::ow::base::crypto_symbol, ret, name, params, args)

extern "C" {

OW_CRYPTO_FORWARD(long, BIO_ctrl, (BIO * bio, int cmd, long larg, void* parg), (bio, cmd, larg, parg))
OW_CRYPTO_FORWARD(int, BIO_free, (BIO * bio), (bio))
OW_CRYPTO_FORWARD(BIO*, BIO_new, (const BIO_METHOD* type), (type))
OW_CRYPTO_FORWARD(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
OW_CRYPTO_FORWARD(const BIO_METHOD*, BIO_s_mem, (void), ())
OW_CRYPTO_FORWARD(int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
OW_CRYPTO_FORWARD(void, ERR_clear_error, (void), ())
OW_CRYPTO_FORWARD(void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
OW_CRYPTO_FORWARD(unsigned long, ERR_get_error, (void), ())
OW_CRYPTO_FORWARD(unsigned long, ERR_peek_last_error, (void), ())
OW_CRYPTO_FORWARD(int, EVP_Digest,
                  (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                   ENGINE* impl),
                  (data, count, md, size, type, impl))
OW_CRYPTO_FORWARD(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* size),
                  (ctx, md, size))
OW_CRYPTO_FORWARD(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
OW_CRYPTO_FORWARD(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t count), (ctx, data, count))
OW_CRYPTO_FORWARD(int, EVP_DigestVerify,
                  (EVP_MD_CTX * ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen),
                  (ctx, sig, siglen, tbs, tbslen))
OW_CRYPTO_FORWARD(int, EVP_DigestVerifyInit,
                  (EVP_MD_CTX * ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e, EVP_PKEY* pkey),
                  (ctx, pctx, type, e, pkey))
OW_CRYPTO_FORWARD(EVP_MAC_CTX*, EVP_MAC_CTX_dup, (const EVP_MAC_CTX* src), (src))
OW_CRYPTO_FORWARD(void, EVP_MAC_CTX_free, (EVP_MAC_CTX * ctx), (ctx))
OW_CRYPTO_FORWARD(EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC * mac), (mac))
OW_CRYPTO_FORWARD(EVP_MAC*, EVP_MAC_fetch, (OSSL_LIB_CTX * libctx, const char* algorithm, const char* properties),
                  (libctx, algorithm, properties))
OW_CRYPTO_FORWARD(int, EVP_MAC_final, (EVP_MAC_CTX * ctx, unsigned char* out, size_t* outl, size_t outsize),
                  (ctx, out, outl, outsize))
OW_CRYPTO_FORWARD(int, EVP_MAC_init,
                  (EVP_MAC_CTX * ctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]),
                  (ctx, key, keylen, params))
OW_CRYPTO_FORWARD(int, EVP_MAC_update, (EVP_MAC_CTX * ctx, const unsigned char* data, size_t datalen),
                  (ctx, data, datalen))
OW_CRYPTO_FORWARD(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
OW_CRYPTO_FORWARD(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
OW_CRYPTO_FORWARD(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))
OW_CRYPTO_FORWARD(EVP_PKEY_CTX*, EVP_PKEY_CTX_new, (EVP_PKEY * pkey, ENGINE* e), (pkey, e))
OW_CRYPTO_FORWARD(int, EVP_PKEY_CTX_set_signature_md, (EVP_PKEY_CTX * ctx, const EVP_MD* md), (ctx, md))
OW_CRYPTO_FORWARD(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
OW_CRYPTO_FORWARD(EVP_PKEY*, EVP_PKEY_new_raw_public_key,
                  (int type, ENGINE* e, const unsigned char* pub, size_t len), (type, e, pub, len))
OW_CRYPTO_FORWARD(int, EVP_PKEY_get_base_id, (const EVP_PKEY* pkey), (pkey))
OW_CRYPTO_FORWARD(int, EVP_PKEY_verify,
                  (EVP_PKEY_CTX * ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs, size_t tbslen),
                  (ctx, sig, siglen, tbs, tbslen))
OW_CRYPTO_FORWARD(int, EVP_PKEY_verify_init, (EVP_PKEY_CTX * ctx), (ctx))
OW_CRYPTO_FORWARD(const EVP_MD*, EVP_blake2b512, (void), ())
OW_CRYPTO_FORWARD(const EVP_MD*, EVP_sha256, (void), ())
OW_CRYPTO_FORWARD(const EVP_MD*, EVP_sha384, (void), ())
OW_CRYPTO_FORWARD(const EVP_MD*, EVP_sha512, (void), ())
OW_CRYPTO_FORWARD(void, OPENSSL_cleanse, (void* ptr, size_t len), (ptr, len))
OW_CRYPTO_FORWARD(X509*, PEM_read_bio_X509, (BIO * bio, X509** x, pem_password_cb* cb, void* u), (bio, x, cb, u))
OW_CRYPTO_FORWARD(int, PEM_write_bio_X509, (BIO * bio, const X509* x), (bio, x))
OW_CRYPTO_FORWARD(EVP_PKEY*, X509_get0_pubkey, (const X509* x), (x))
OW_CRYPTO_FORWARD(void, X509_free, (X509 * x), (x))
OW_CRYPTO_FORWARD(EVP_PKEY*, d2i_PUBKEY, (EVP_PKEY * *a, const unsigned char** in, long len), (a, in, len))
OW_CRYPTO_FORWARD(X509*, d2i_X509, (X509 * *x, const unsigned char** in, long len), (x, in, len))

}  // extern "C"
