#include "base/digest.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/hex.hpp"
#include "base/sip_hasher.hpp"
#include "base/test_peers.hpp"

namespace ow::base {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(Sha256, MatchesPublishedVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(hex_encode(sha256(input)), digest) << input;
    Sha256 incremental;
    for (char c : input) incremental.update(std::string_view(&c, 1));
    EXPECT_EQ(hex_encode(incremental.finish()), digest) << input;
  }
}

Sha256Digest libcrypto_sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), 1);
  return out;
}

Sha256Digest libcrypto_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  static const std::uint8_t kEmpty = 0;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, sizeof(digest) - 1), OSSL_PARAM_END};
  Sha256Digest out{};
  size_t len = 0;
  EXPECT_EQ(EVP_MAC_init(ctx, key.empty() ? &kEmpty : key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  return out;
}

// The in-process hash against libcrypto's at every length around the block and padding
// boundaries, split at every point into two updates, and where one-shot hashing hands over to
// libcrypto; the MAC at every key length around the block size.
TEST(Sha256, AgreesWithLibcryptoAtEveryBoundary) {
  std::mt19937 random(7);
  auto bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(random());
    return v;
  };
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::vector<std::uint8_t> data = bytes(n);
    const Sha256Digest want = libcrypto_sha256(data);
    EXPECT_EQ(sha256(data), want) << n;
    for (std::size_t cut = 0; cut <= n; cut += n < 130 ? 1 : 17) {
      Sha256 split;
      split.update(std::span(data).first(cut)).update(std::span(data).subspan(cut));
      EXPECT_EQ(split.finish(), want) << n << " cut at " << cut;
    }
  }
  for (const std::size_t n : {(std::size_t{1} << 20) - 1, std::size_t{1} << 20, (std::size_t{1} << 20) + 65}) {
    const std::vector<std::uint8_t> data = bytes(n);
    Sha256 incremental;
    incremental.update(data);
    EXPECT_EQ(incremental.finish(), sha256(data)) << n;
    // A large first piece goes to libcrypto, small ones after it follow it there.
    Sha256 pieces;
    pieces.update(data).update(std::span(data).first(3)).update(std::span(data).first(0));
    std::vector<std::uint8_t> joined = data;
    joined.insert(joined.end(), data.begin(), data.begin() + 3);
    EXPECT_EQ(pieces.finish(), libcrypto_sha256(joined)) << n;
  }
  EXPECT_EQ(hex_encode(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const std::vector<std::uint8_t> message = bytes(300);
  for (std::size_t k = 0; k <= 140; ++k) {
    const std::vector<std::uint8_t> key = bytes(k);
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{55}, std::size_t{64}, std::size_t{300}})
      EXPECT_EQ(hmac_sha256(key, std::span(message).first(n)), libcrypto_hmac(key, std::span(message).first(n)))
          << "key " << k << ", message " << n;
  }
}

// RFC 4231 test cases 1, 2 and 6 (key longer than the block).
TEST(HmacSha256, MatchesRfc4231) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac) << c.data;
}

// A thread keeps the last key keyed: a key of the same length but other bytes, a key used
// again after another, and the same key on another thread must each give their own MAC
// (expected values from Python's hmac module).
TEST(HmacSha256, KeyChangesAreNeverServedFromTheLastKey) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  const std::vector<Case> cases = {
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"Jefe", "", "923598ca6d64af2a5dba79dcd021a8a0fe5c5f557519adaaf0ad532d4506dd30"},
      {"Jeff", "what do ya want for nothing?", "b756ec8c1f600eb277ee3f04163f581bd1c7e361f34a0727ad79c844ffc4bb83"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"Jeff", "what do ya want for nothing?", "b756ec8c1f600eb277ee3f04163f581bd1c7e361f34a0727ad79c844ffc4bb83"},
  };
  auto check_all = [&] {
    for (const auto& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac) << c.key << " / " << c.data;
  };
  check_all();
  std::thread other(check_all);
  other.join();
  check_all();
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
  EXPECT_FALSE(constant_time_equal("", "x"));
}

// Reference vectors of the SipHash authors: key 00..0f, message 00..n-1.
TEST(SipHash, TwoFourMatchesReferenceVectors) {
  SipKey key;
  for (std::uint8_t i = 0; i < 16; ++i) key[i] = i;
  const std::vector<std::pair<std::size_t, std::uint64_t>> cases = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL}, {4, 0xcf2794e0277187b7ULL}, {5, 0x18765564cd99a68dULL},
      {6, 0xcbc9466e58fee3ceULL}, {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& [n, expected] : cases) EXPECT_EQ(siphash_2_4(key, pattern(n)), expected) << n;
}

// CPython hashes bytes with SipHash-1-3; with PYTHONHASHSEED=0 its key is all zeros.
TEST(SipHash, OneThreeMatchesPython) {
  FILE* pipe = popen(
      "PYTHONHASHSEED=0 python3 -c 'import sys\n"
      "assert sys.hash_info.algorithm == \"siphash13\"\n"
      "for n in range(1, 80): print(hash(bytes(i % 251 for i in range(n))) % 2**64)' 2>/dev/null",
      "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  OW_SKIP_WITHOUT_PEER(pclose(pipe) == 0 && !output.empty(), "python3 with siphash13");

  std::istringstream lines(output);
  const SipKey zero{};
  for (std::size_t n = 1; n < 80; ++n) {
    std::uint64_t expected = 0;
    ASSERT_TRUE(lines >> expected) << n;
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    const std::uint64_t ours = siphash_1_3(zero, data);
    // Python maps a hash of -1 to -2; nothing else is altered.
    if (expected == static_cast<std::uint64_t>(-2) && ours == static_cast<std::uint64_t>(-1)) continue;
    EXPECT_EQ(ours, expected) << n;
  }
}

TEST(SipHash, OneThreeDependsOnKey) {
  SipKey key;
  for (std::uint8_t i = 0; i < 16; ++i) key[i] = i;
  SipKey other = key;
  other[15] ^= 1;
  EXPECT_NE(siphash_1_3(key, "hello"), siphash_1_3(other, "hello"));
  EXPECT_NE(siphash_1_3(key, "hello"), siphash_2_4(key, pattern(0)));
}

// The published vectors, and bytes above 0x7F, which a signed char would sign-extend.
TEST(Fnv1a64, MatchesPublishedVectors) {
  static_assert(fnv1a64("") == 0xcbf29ce484222325ULL);
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      {std::string("\xff\x00\x80", 3), 0xf920891be415651eULL},
  };
  for (const auto& [input, hash] : cases) EXPECT_EQ(fnv1a64(input), hash) << input;
}

TEST(SipHash, StreamEqualsOneShotOverAnySplit) {
  std::mt19937_64 random(7);
  SipKey key;
  for (std::uint8_t i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i * 3);
  for (const SipKey& k : {SipKey{}, key}) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 255u, 256u, 257u, 1000u}) {
      std::vector<std::uint8_t> data(n);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      for (int trial = 0; trial < 20; ++trial) {
        SipHasher13 h(k);
        std::size_t at = 0;
        while (at < n) {
          const std::size_t piece = std::min<std::size_t>(n - at, random() % 12);
          h.write(std::span<const std::uint8_t>(data.data() + at, piece));
          at += piece;
        }
        EXPECT_EQ(h.finish(), siphash_1_3(k, data)) << n;
      }
    }
  }
  // The integer writers are little-endian byte writes.
  SipHasher13 h;
  h.write_u64(0x0807060504030201ULL);
  h.write_u32(0x0c0b0a09U);
  h.write_u16(0x0e0d);
  h.write_u8(0x0f);
  const std::vector<std::uint8_t> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(h.finish(), siphash_1_3(SipKey{}, expected));
}

// Threads that hashed end while the main thread exits: OpenSSL's own exit-time clean-up freed
// what the ending threads' thread-local clean-up freed again (a double free or a crash after
// main returned, now and then). Each child lines its threads' ends up with its exit.
TEST(Hmac, ThreadsEndingWhileTheProcessExitsDoNotCrashIt) {
  constexpr int kChildren = 40;
  for (int child = 0; child < kChildren; ++child) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      std::atomic<bool> go{false};
      for (int i = 0; i < 8; ++i) {
        std::thread([&go, i] {
          (void)hmac_sha256("key", std::to_string(i));
          while (!go.load()) std::this_thread::yield();
        }).detach();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      go = true;
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << " ended with status " << status;
  }
}

}  // namespace
}  // namespace ow::base
