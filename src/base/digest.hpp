// Digests and MACs: SHA-256 and HMAC-SHA256 (OpenSSL), constant-time comparison, SipHash
// (keyed 64-bit hash for hash tables and short fingerprints), BLAKE3 (hash, keyed hash,
// key derivation and extendable output) and 64-bit FNV-1a.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ow::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view data);
  // Ends the hash; the object must not be updated afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Compares in time that depends only on the lengths; different lengths compare unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constant_time_equal(std::string_view a, std::string_view b);

using SipKey = std::array<std::uint8_t, 16>;  // k0 and k1, little-endian

// SipHash-1-3: one compression round per word, three finalization rounds; 64-bit output.
std::uint64_t siphash_1_3(const SipKey& key, std::span<const std::uint8_t> data);
std::uint64_t siphash_1_3(const SipKey& key, std::string_view data);
// SipHash-2-4, the original parameters.
std::uint64_t siphash_2_4(const SipKey& key, std::span<const std::uint8_t> data);

// 64-bit FNV-1a with the published offset basis and prime: unkeyed and not collision-resistant,
// for short latch keys and seeds that must give the same value in every process and machine.
constexpr std::uint64_t fnv1a64(std::string_view data) noexcept {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : data) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

using Blake3Digest = std::array<std::uint8_t, 32>;
using Blake3Key = std::array<std::uint8_t, 32>;

// Incremental BLAKE3 in one of its three modes. Finishing does not consume the hasher, so
// more input may follow and the hash of the longer input be read again.
class Blake3 {
 public:
  Blake3();                                              // plain hash
  static Blake3 keyed(const Blake3Key& key);             // keyed hash (a MAC)
  static Blake3 derive_key(std::string_view context);    // key derivation for `context`

  Blake3& update(std::span<const std::uint8_t> data);
  Blake3& update(std::string_view data);

  Blake3Digest finish() const;
  // Extendable output: fills `out` with the output stream starting at byte `offset`.
  void finish_xof(std::span<std::uint8_t> out, std::uint64_t offset = 0) const;

 private:
  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);

  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;
    std::size_t length() const { return std::size_t{blocks_compressed} * 64 + block_len; }
  };
  struct Output;

  void reset_chunk(std::uint64_t counter);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);
  Output chunk_output() const;
  Output root_output() const;

  std::array<std::uint32_t, 8> key_{};
  std::uint32_t flags_ = 0;
  ChunkState chunk_;
  // Chaining values of completed subtrees; 54 levels cover inputs up to 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
};

Blake3Digest blake3(std::span<const std::uint8_t> data);
Blake3Digest blake3(std::string_view data);
Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const std::uint8_t> data);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

}  // namespace ow::base
