#include "base/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/sip_hasher.hpp"

namespace ow::base {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// OpenSSL failing on in-memory SHA-256 means a broken installation, not bad input.
[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("OpenSSL failure: ") + what);
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
    openssl_failure("EVP_DigestInit_ex");
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) openssl_failure("EVP_DigestUpdate");
  return *this;
}
Sha256& Sha256::update(std::string_view data) { return update(bytes_of(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out.data(), &len) != 1 || len != out.size())
    openssl_failure("EVP_DigestFinal_ex");
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    openssl_failure("EVP_Digest");
  return out;
}
Sha256Digest sha256(std::string_view data) { return sha256(bytes_of(data)); }

namespace {

// Fetched once for the process: a fetch walks the provider's algorithm tables under a lock,
// which cost more than the MAC of a short message itself.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (fetched == nullptr) openssl_failure("EVP_MAC_fetch");
    return fetched;
  }();
  return mac;
}

struct MacContext {
  EVP_MAC_CTX* ctx = nullptr;
  explicit MacContext(EVP_MAC_CTX* c) : ctx(c) {}
  MacContext(const MacContext&) = delete;
  MacContext& operator=(const MacContext&) = delete;
  ~MacContext() { EVP_MAC_CTX_free(ctx); }
};

void init_hmac(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> key) {
  // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, sizeof(digest) - 1),
                               OSSL_PARAM_END};
  if (EVP_MAC_init(ctx, key_ptr, key.size(), params) != 1) openssl_failure("EVP_MAC_init");
}

Sha256Digest finish_hmac(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  size_t len = 0;
  if (EVP_MAC_update(ctx, data.data(), data.size()) != 1) openssl_failure("EVP_MAC_update");
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size()) openssl_failure("EVP_MAC_final");
  return out;
}

// The last key this thread used, keyed once: callers sign many short messages under one key
// (a cursor per sync record), and keying costs more than the message. The copy is cleared
// when it is replaced and when the thread ends.
struct KeyedHmac {
  static constexpr std::size_t kMaxKey = 64;   // longer keys are not kept
  std::array<std::uint8_t, kMaxKey> key{};
  std::size_t key_len = 0;
  EVP_MAC_CTX* keyed = nullptr;

  KeyedHmac() = default;
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;
  ~KeyedHmac() { forget(); }

  void forget() {
    EVP_MAC_CTX_free(keyed);
    keyed = nullptr;
    OPENSSL_cleanse(key.data(), key.size());
    key_len = 0;
  }
  bool holds(std::span<const std::uint8_t> k) const {
    return keyed != nullptr && k.size() == key_len && (k.empty() || CRYPTO_memcmp(k.data(), key.data(), k.size()) == 0);
  }
};

}  // namespace

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  if (key.size() > KeyedHmac::kMaxKey) {
    MacContext c(EVP_MAC_CTX_new(hmac_algorithm()));
    if (c.ctx == nullptr) openssl_failure("EVP_MAC_CTX_new");
    init_hmac(c.ctx, key);
    return finish_hmac(c.ctx, data);
  }
  thread_local KeyedHmac cached;
  if (!cached.holds(key)) {
    cached.forget();
    MacContext fresh(EVP_MAC_CTX_new(hmac_algorithm()));
    if (fresh.ctx == nullptr) openssl_failure("EVP_MAC_CTX_new");
    init_hmac(fresh.ctx, key);
    std::copy(key.begin(), key.end(), cached.key.begin());
    cached.key_len = key.size();
    cached.keyed = std::exchange(fresh.ctx, nullptr);
  }
  MacContext c(EVP_MAC_CTX_dup(cached.keyed));
  if (c.ctx == nullptr) openssl_failure("EVP_MAC_CTX_dup");
  return finish_hmac(c.ctx, data);
}
Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(bytes_of(key), bytes_of(data));
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(bytes_of(a), bytes_of(b));
}

namespace {

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data) {
  const std::uint64_t k0 = load_le64(key.data());
  const std::uint64_t k1 = load_le64(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  auto absorb = [&s](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < CompressionRounds; ++i) s.round();
    s.v0 ^= m;
  };
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) absorb(load_le64(data.data() + i));
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = full; i < data.size(); ++i)
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < FinalizationRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash_1_3(const SipKey& key, std::span<const std::uint8_t> data) {
  return siphash<1, 3>(key, data);
}
std::uint64_t siphash_1_3(const SipKey& key, std::string_view data) {
  return siphash<1, 3>(key, bytes_of(data));
}
std::uint64_t siphash_2_4(const SipKey& key, std::span<const std::uint8_t> data) {
  return siphash<2, 4>(key, data);
}

SipHasher13::SipHasher13(const SipKey& key) noexcept {
  const std::uint64_t k0 = load_le64(key.data());
  const std::uint64_t k1 = load_le64(key.data() + 8);
  v0_ = k0 ^ 0x736f6d6570736575ULL;
  v1_ = k1 ^ 0x646f72616e646f6dULL;
  v2_ = k0 ^ 0x6c7967656e657261ULL;
  v3_ = k1 ^ 0x7465646279746573ULL;
}

void SipHasher13::absorb(std::uint64_t word) noexcept {
  SipState s{v0_, v1_, v2_, v3_};
  s.v3 ^= word;
  s.round();
  s.v0 ^= word;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::span<const std::uint8_t> data) noexcept {
  length_ += data.size();
  std::size_t i = 0;
  while (tail_len_ > 0 && tail_len_ < 8 && i < data.size()) {
    tail_ |= static_cast<std::uint64_t>(data[i++]) << (8 * tail_len_++);
  }
  if (tail_len_ == 8) {
    absorb(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
  for (; i + 8 <= data.size(); i += 8) absorb(load_le64(data.data() + i));
  for (; i < data.size(); ++i) tail_ |= static_cast<std::uint64_t>(data[i]) << (8 * tail_len_++);
}

void SipHasher13::write(std::string_view data) noexcept { write(bytes_of(data)); }

void SipHasher13::write_u16(std::uint16_t v) noexcept {
  const std::array<std::uint8_t, 2> b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  write(b);
}

void SipHasher13::write_u32(std::uint32_t v) noexcept {
  std::array<std::uint8_t, 4> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(b);
}

void SipHasher13::write_u64(std::uint64_t v) noexcept {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(b);
}

std::uint64_t SipHasher13::finish() const noexcept {
  SipState s{v0_, v1_, v2_, v3_};
  const std::uint64_t last = tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace ow::base
