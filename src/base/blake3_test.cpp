#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/hex.hpp"

namespace ow::base {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "whats the Elvish word for friend";
constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";
constexpr std::size_t kExtendedLength = 131;
const std::vector<std::size_t> kLengths = {0,    1,    1023, 1024, 1025, 2048,  2049,  3072,
                                           3073, 4096, 4097, 5120, 5121, 6144,  6145,  7168,
                                           7169, 8192, 8193, 16384, 31744, 102400};

// The official test-vector input: byte i is i % 251.
std::vector<std::uint8_t> vector_input(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

Blake3Key test_key() {
  Blake3Key key;
  std::copy(kKey.begin(), kKey.end(), key.begin());
  return key;
}

std::string extended(const Blake3& hasher, std::size_t length = kExtendedLength) {
  std::vector<std::uint8_t> out(length);
  hasher.finish_xof(out);
  return hex_encode(out);
}

std::vector<std::string> run_lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (pclose(pipe) != 0) return {};
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Blake3, MatchesPublishedVectorsForEmptyInput) {
  EXPECT_EQ(hex_encode(blake3(std::string_view())),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex_encode(blake3_keyed(test_key(), {})),
            "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26");
  EXPECT_EQ(hex_encode(blake3_derive_key(kContext, {})),
            "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d");
}

// b3sum is the reference implementation; every mode and the extended output are compared on
// the official test-vector inputs.
TEST(Blake3, MatchesB3sumOnTestVectorInputs) {
  if (access("/usr/bin/b3sum", X_OK) != 0) GTEST_SKIP() << "/usr/bin/b3sum is not installed";
  char tmpl[] = "/tmp/ow_blake3_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::string files;
  for (std::size_t n : kLengths) {
    const fs::path p = dir / std::to_string(n);
    const auto data = vector_input(n);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                             static_cast<std::streamsize>(data.size()));
    files += " " + p.string();
  }
  const std::string common = "/usr/bin/b3sum --no-names --length " + std::to_string(kExtendedLength);
  const auto plain = run_lines(common + files);
  const auto keyed = run_lines("printf '%s' '" + std::string(kKey) + "' | " + common + " --keyed" + files);
  const auto derived = run_lines(common + " --derive-key '" + std::string(kContext) + "'" + files);
  fs::remove_all(dir);
  ASSERT_EQ(plain.size(), kLengths.size());
  ASSERT_EQ(keyed.size(), kLengths.size());
  ASSERT_EQ(derived.size(), kLengths.size());

  for (std::size_t i = 0; i < kLengths.size(); ++i) {
    const auto data = vector_input(kLengths[i]);
    const std::size_t n = kLengths[i];
    EXPECT_EQ(extended(Blake3().update(data)), plain[i]) << "hash, length " << n;
    EXPECT_EQ(extended(Blake3::keyed(test_key()).update(data)), keyed[i]) << "keyed, length " << n;
    EXPECT_EQ(extended(Blake3::derive_key(kContext).update(data)), derived[i]) << "derive, length " << n;
    EXPECT_EQ(hex_encode(blake3(data)), plain[i].substr(0, 64)) << n;
    EXPECT_EQ(hex_encode(blake3_keyed(test_key(), data)), keyed[i].substr(0, 64)) << n;
    EXPECT_EQ(hex_encode(blake3_derive_key(kContext, data)), derived[i].substr(0, 64)) << n;
  }
}

TEST(Blake3, PiecewiseInputGivesTheSameHash) {
  const auto data = vector_input(102400);
  const std::string whole = hex_encode(blake3(data));
  for (std::size_t piece : {1u, 63u, 64u, 65u, 1000u, 1023u, 1024u, 1025u, 4097u}) {
    Blake3 hasher;
    std::span<const std::uint8_t> rest(data);
    while (!rest.empty()) {
      const std::size_t n = std::min(piece, rest.size());
      hasher.update(rest.first(n));
      rest = rest.subspan(n);
    }
    EXPECT_EQ(hex_encode(hasher.finish()), whole) << piece;
  }
  // Finishing does not end the hasher.
  Blake3 hasher;
  hasher.update(std::span(data).first(5000));
  (void)hasher.finish();
  hasher.update(std::span(data).subspan(5000));
  EXPECT_EQ(hex_encode(hasher.finish()), whole);
}

TEST(Blake3, ExtendedOutputSeeksAnywhere) {
  Blake3 hasher;
  hasher.update(vector_input(3000));
  const std::string stream = extended(hasher, 1000);
  for (std::uint64_t offset : {0u, 1u, 63u, 64u, 65u, 500u}) {
    std::vector<std::uint8_t> out(300);
    hasher.finish_xof(out, offset);
    EXPECT_EQ(hex_encode(out), stream.substr(offset * 2, 600)) << offset;
  }
}

}  // namespace
}  // namespace ow::base
