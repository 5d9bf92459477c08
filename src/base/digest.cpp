#include "base/digest.hpp"

#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/sip_hasher.hpp"

namespace ow::base {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// SHA-256 (FIPS 180-4) in process: every daemon and exec run hashes a few short texts (the
// project key, sync cursor MACs), and opening libcrypto for them cost 3.5 MiB of resident pages
// and about two milliseconds of loading and relocation. One-shot hashes of large inputs still go
// to libcrypto, whose code uses the processor's SHA instructions.
constexpr std::size_t kLibcryptoFrom = std::size_t{1} << 20;

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void compress(std::array<std::uint32_t, 8>& h, const std::uint8_t* block) {
  std::array<std::uint32_t, 64> w;
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        k + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

// The hash state: chaining value, the partial block and the length so far.
struct Sha256State {
  std::array<std::uint32_t, 8> h = kInitial;
  std::array<std::uint8_t, 64> block{};
  std::size_t used = 0;
  std::uint64_t length = 0;

  void update(std::span<const std::uint8_t> data) {
    length += data.size();
    std::size_t at = 0;
    if (used != 0) {
      const std::size_t take = std::min(data.size(), block.size() - used);
      std::memcpy(block.data() + used, data.data(), take);
      used += take;
      at = take;
      if (used < block.size()) return;
      compress(h, block.data());
      used = 0;
    }
    for (; data.size() - at >= 64; at += 64) compress(h, data.data() + at);
    std::memcpy(block.data(), data.data() + at, data.size() - at);
    used = data.size() - at;
  }

  Sha256Digest finish() {
    const std::uint64_t bits = length * 8;
    block[used++] = 0x80;
    if (used > 56) {
      std::fill(block.begin() + static_cast<std::ptrdiff_t>(used), block.end(), 0);
      compress(h, block.data());
      used = 0;
    }
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(used), block.begin() + 56, 0);
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    compress(h, block.data());
    Sha256Digest out{};
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    return out;
  }
};

// OpenSSL failing on in-memory SHA-256 means a broken installation, not bad input.
[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("OpenSSL failure: ") + what);
}

}  // namespace

// A hash whose first piece is large (a file read in big blocks) goes to libcrypto, as a one-shot
// hash of that size does; every other one stays in process.
struct Sha256::Context {
  Sha256State state;
  EVP_MD_CTX* evp = nullptr;
  ~Context() { EVP_MD_CTX_free(evp); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  Context& c = *context_;
  if (!c.evp && c.state.length == 0 && data.size() >= kLibcryptoFrom) {
    c.evp = EVP_MD_CTX_new();
    if (!c.evp || EVP_DigestInit_ex(c.evp, EVP_sha256(), nullptr) != 1) openssl_failure("EVP_DigestInit_ex");
  }
  if (c.evp) {
    if (EVP_DigestUpdate(c.evp, data.data(), data.size()) != 1) openssl_failure("EVP_DigestUpdate");
  } else {
    c.state.update(data);
  }
  return *this;
}
Sha256& Sha256::update(std::string_view data) { return update(bytes_of(data)); }

Sha256Digest Sha256::finish() {
  Context& c = *context_;
  if (!c.evp) return c.state.finish();
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c.evp, out.data(), &len) != 1) openssl_failure("EVP_DigestFinal_ex");
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  if (data.size() < kLibcryptoFrom) {
    Sha256State state;
    state.update(data);
    return state.finish();
  }
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    openssl_failure("EVP_Digest");
  return out;
}
Sha256Digest sha256(std::string_view data) { return sha256(bytes_of(data)); }

namespace {

// HMAC (RFC 2104) keyed once: the states after the inner and outer pads' blocks.
struct KeyedPads {
  Sha256State inner;
  Sha256State outer;

  explicit KeyedPads(std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, 64> pad{};
    if (key.size() > pad.size()) {
      const Sha256Digest hashed = sha256(key);
      std::copy(hashed.begin(), hashed.end(), pad.begin());
    } else {
      std::copy(key.begin(), key.end(), pad.begin());
    }
    for (std::uint8_t& b : pad) b ^= 0x36;
    inner.update(pad);
    for (std::uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
    outer.update(pad);
    explicit_bzero(pad.data(), pad.size());
  }
  ~KeyedPads() { wipe(); }
  KeyedPads(const KeyedPads&) = default;
  KeyedPads& operator=(const KeyedPads&) = default;

  void wipe() {
    explicit_bzero(&inner, sizeof inner);
    explicit_bzero(&outer, sizeof outer);
  }

  Sha256Digest mac(std::span<const std::uint8_t> data) const {
    Sha256State in = inner;
    in.update(data);
    const Sha256Digest inner_digest = in.finish();
    Sha256State out = outer;
    out.update(inner_digest);
    const Sha256Digest result = out.finish();
    explicit_bzero(&in, sizeof in);
    explicit_bzero(&out, sizeof out);
    return result;
  }
};

// The last key this thread used, keyed once: callers sign many short messages under one key
// (a cursor per sync record), and keying costs two compressions of the message's few. The copy
// is wiped when it is replaced and when the thread ends.
struct KeyedHmac {
  static constexpr std::size_t kMaxKey = 64;   // longer keys are not kept
  std::array<std::uint8_t, kMaxKey> key{};
  std::size_t key_len = 0;
  std::optional<KeyedPads> pads;

  KeyedHmac() = default;
  KeyedHmac(const KeyedHmac&) = delete;
  KeyedHmac& operator=(const KeyedHmac&) = delete;
  ~KeyedHmac() { forget(); }

  void forget() {
    pads.reset();
    explicit_bzero(key.data(), key.size());
    key_len = 0;
  }
  bool holds(std::span<const std::uint8_t> k) const {
    return pads && k.size() == key_len && constant_time_equal(k, std::span(key.data(), key_len));
  }
};

}  // namespace

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  if (key.size() > KeyedHmac::kMaxKey) return KeyedPads(key).mac(data);
  thread_local KeyedHmac cached;
  if (!cached.holds(key)) {
    cached.forget();
    cached.pads.emplace(key);
    std::copy(key.begin(), key.end(), cached.key.begin());
    cached.key_len = key.size();
  }
  return cached.pads->mac(data);
}
Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(bytes_of(key), bytes_of(data));
}

// Every byte is looked at whatever differs, and the compiler cannot stop early: the verdict is
// read through a volatile only after the whole loop.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t differs = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differs = differs | static_cast<std::uint8_t>(a[i] ^ b[i]);
  return differs == 0;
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
