// BLAKE3, portable single-threaded form of the reference algorithm.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/digest.hpp"

namespace ow::base {
namespace {

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

constexpr Words8 kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7,  0,  4,  13,
                                                       1, 11, 12, 5,  9,  14, 15, 8};

// Message word order for each of the seven rounds: round r uses the permutation applied r times.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  return s;
}();

#define OW_BLAKE3_G(a, b, c, d, x, y) \
  a = a + b + (x);                      \
  d = std::rotr(d ^ a, 16);             \
  c = c + d;                            \
  b = std::rotr(b ^ c, 12);             \
  a = a + b + (y);                      \
  d = std::rotr(d ^ a, 8);              \
  c = c + d;                            \
  b = std::rotr(b ^ c, 7)

struct State {
  std::uint32_t v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15;
};

// One round with its message order fixed at compile time, so no index is loaded at run time.
template <std::size_t R>
inline void round(State& t, const Words16& m) {
  constexpr const auto& s = kSchedule[R];
  OW_BLAKE3_G(t.v0, t.v4, t.v8, t.v12, m[s[0]], m[s[1]]);
  OW_BLAKE3_G(t.v1, t.v5, t.v9, t.v13, m[s[2]], m[s[3]]);
  OW_BLAKE3_G(t.v2, t.v6, t.v10, t.v14, m[s[4]], m[s[5]]);
  OW_BLAKE3_G(t.v3, t.v7, t.v11, t.v15, m[s[6]], m[s[7]]);
  OW_BLAKE3_G(t.v0, t.v5, t.v10, t.v15, m[s[8]], m[s[9]]);
  OW_BLAKE3_G(t.v1, t.v6, t.v11, t.v12, m[s[10]], m[s[11]]);
  OW_BLAKE3_G(t.v2, t.v7, t.v8, t.v13, m[s[12]], m[s[13]]);
  OW_BLAKE3_G(t.v3, t.v4, t.v9, t.v14, m[s[14]], m[s[15]]);
}

Words16 compress(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t block_len,
                 std::uint32_t flags) {
  State t{cv[0],  cv[1],  cv[2],  cv[3],  cv[4],
          cv[5],  cv[6],  cv[7],  kIv[0], kIv[1],
          kIv[2], kIv[3], static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
          block_len, flags};
  round<0>(t, m);
  round<1>(t, m);
  round<2>(t, m);
  round<3>(t, m);
  round<4>(t, m);
  round<5>(t, m);
  round<6>(t, m);
  return {t.v0 ^ t.v8,     t.v1 ^ t.v9,     t.v2 ^ t.v10,    t.v3 ^ t.v11,
          t.v4 ^ t.v12,    t.v5 ^ t.v13,    t.v6 ^ t.v14,    t.v7 ^ t.v15,
          t.v8 ^ cv[0],    t.v9 ^ cv[1],    t.v10 ^ cv[2],   t.v11 ^ cv[3],
          t.v12 ^ cv[4],   t.v13 ^ cv[5],   t.v14 ^ cv[6],   t.v15 ^ cv[7]};
}

#undef OW_BLAKE3_G

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

template <std::size_t N>
std::array<std::uint32_t, N> load_words(const std::uint8_t* p) {
  std::array<std::uint32_t, N> w;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(w.data(), p, N * 4);
  } else {
    for (std::size_t i = 0; i < N; ++i)
      w[i] = std::uint32_t{p[4 * i]} | std::uint32_t{p[4 * i + 1]} << 8 |
             std::uint32_t{p[4 * i + 2]} << 16 | std::uint32_t{p[4 * i + 3]} << 24;
  }
  return w;
}

Words8 parent_cv(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return first8(compress(key, block, 0, kBlockLen, flags | kParent));
}

// Chaining value of a whole chunk read straight from the input, for chunks known not to be last.
Words8 full_chunk_cv(const std::uint8_t* p, std::uint64_t counter, const Words8& key, std::uint32_t flags) {
  Words8 cv = key;
  for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    std::uint32_t block_flags = flags;
    if (b == 0) block_flags |= kChunkStart;
    if (b == kChunkLen / kBlockLen - 1) block_flags |= kChunkEnd;
    cv = first8(compress(cv, load_words<16>(p + b * kBlockLen), counter, kBlockLen, block_flags));
  }
  return cv;
}

}  // namespace

// The last compression of the tree, kept unrun until the caller decides between a chaining
// value (not the root) and root output bytes.
struct Blake3::Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const { return first8(compress(cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<std::uint8_t> out, std::uint64_t offset) const {
    std::uint64_t block_counter = offset / kBlockLen;
    std::size_t skip = offset % kBlockLen;
    while (!out.empty()) {
      const Words16 words = compress(cv, block, block_counter, block_len, flags | kRoot);
      std::array<std::uint8_t, kBlockLen> bytes;
      for (std::size_t i = 0; i < 16; ++i)
        for (std::size_t k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<std::uint8_t>(words[i] >> (8 * k));
      const std::size_t n = std::min(out.size(), kBlockLen - skip);
      std::memcpy(out.data(), bytes.data() + skip, n);
      out = out.subspan(n);
      skip = 0;
      ++block_counter;
    }
  }
};

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) : key_(key), flags_(flags) {
  reset_chunk(0);
}

Blake3 Blake3::keyed(const Blake3Key& key) { return Blake3(load_words<8>(key.data()), kKeyedHash); }

Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  const Blake3Digest context_key = context_hasher.finish();
  return Blake3(load_words<8>(context_key.data()), kDeriveKeyMaterial);
}

void Blake3::reset_chunk(std::uint64_t counter) {
  chunk_ = ChunkState{};
  chunk_.cv = key_;
  chunk_.counter = counter;
  chunk_.flags = flags_;
}

void Blake3::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count closes one complete subtree.
  while ((total_chunks & 1) == 0) {
    cv = parent_cv(cv_stack_[--cv_stack_len_], cv, key_, flags_);
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

Blake3& Blake3::update(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (chunk_.length() == kChunkLen) {
      push_chunk_cv(chunk_output().chaining_value(), chunk_.counter + 1);
      reset_chunk(chunk_.counter + 1);
    }
    // Whole chunks with more input after them skip the block buffer.
    if (chunk_.length() == 0) {
      while (data.size() > kChunkLen) {
        push_chunk_cv(full_chunk_cv(data.data(), chunk_.counter, key_, flags_), chunk_.counter + 1);
        reset_chunk(chunk_.counter + 1);
        data = data.subspan(kChunkLen);
      }
    }
    while (!data.empty() && chunk_.length() < kChunkLen) {
      if (chunk_.block_len == kBlockLen) {
        const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
        chunk_.cv = first8(compress(chunk_.cv, load_words<16>(chunk_.block.data()), chunk_.counter,
                                    kBlockLen, chunk_.flags | start));
        ++chunk_.blocks_compressed;
        chunk_.block.fill(0);
        chunk_.block_len = 0;
      }
      const std::size_t n = std::min(data.size(), kBlockLen - chunk_.block_len);
      std::memcpy(chunk_.block.data() + chunk_.block_len, data.data(), n);
      chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + n);
      data = data.subspan(n);
    }
  }
  return *this;
}

Blake3& Blake3::update(std::string_view data) {
  return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Blake3::Output Blake3::chunk_output() const {
  const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  return Output{chunk_.cv, load_words<16>(chunk_.block.data()), chunk_.counter, chunk_.block_len,
                chunk_.flags | start | kChunkEnd};
}

Blake3::Output Blake3::root_output() const {
  Output out = chunk_output();
  for (std::size_t i = cv_stack_len_; i-- > 0;) {
    const Words8 right = out.chaining_value();
    Words16 block;
    std::copy(cv_stack_[i].begin(), cv_stack_[i].end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    out = Output{key_, block, 0, kBlockLen, flags_ | kParent};
  }
  return out;
}

Blake3Digest Blake3::finish() const {
  Blake3Digest digest;
  finish_xof(digest);
  return digest;
}

void Blake3::finish_xof(std::span<std::uint8_t> out, std::uint64_t offset) const {
  root_output().root_bytes(out, offset);
}

Blake3Digest blake3(std::span<const std::uint8_t> data) { return Blake3().update(data).finish(); }
Blake3Digest blake3(std::string_view data) { return Blake3().update(data).finish(); }
Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const std::uint8_t> data) {
  return Blake3::keyed(key).update(data).finish();
}
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  return Blake3::derive_key(context).update(key_material).finish();
}

}  // namespace ow::base
