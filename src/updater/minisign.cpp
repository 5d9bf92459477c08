#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace ow::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string hex_id(const std::array<std::uint8_t, 8>& number) {
  // minisign prints the little-endian key number as one 64-bit integer.
  std::string out;
  for (std::size_t i = number.size(); i-- > 0;) out += fmt::format("{:02X}", number[i]);
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature, const std::uint8_t* data,
                    std::size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, data, size) == 1;
}

}  // namespace

std::string MinisignPublicKey::key_id() const { return hex_id(key_number); }

std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2) return std::unexpected(std::string("public key must be two lines"));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("public key lacks its untrusted comment"));
  auto bytes = base::base64_decode(lines[1]);
  if (!bytes) return std::unexpected("public key is not base64: " + bytes.error().message);
  if (bytes->size() != 42) return std::unexpected(fmt::format("public key has {} bytes, expected 42", bytes->size()));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("unsupported public key algorithm"));
  MinisignPublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_number.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  // The comment's last word is the key number in hexadecimal; minisign leaves out leading zeros.
  const std::string id = key.key_id();
  std::string_view comment = lines[0];
  const std::size_t space = comment.find_last_of(' ');
  std::string comment_id(space == std::string_view::npos ? comment : comment.substr(space + 1));
  for (char& c : comment_id)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  if (comment_id.empty() || comment_id.size() > 16 ||
      comment_id.find_first_not_of("0123456789ABCDEF") != std::string::npos ||
      std::string(16 - comment_id.size(), '0') + comment_id != id)
    return std::unexpected(fmt::format("public key comment does not end with its key ID {}", id));
  return key;
}

std::expected<MinisignSignature, std::string> decode_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4 || (lines.size() > 4 && !(lines.size() == 5 && lines[4].empty())))
    return std::unexpected(fmt::format("signature must be four lines, found {}", lines.size()));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(std::string("signature lacks its untrusted comment"));
  auto sig = base::base64_decode(lines[1]);
  if (!sig) return std::unexpected("signature line is not base64: " + sig.error().message);
  if (sig->size() != 74) return std::unexpected(fmt::format("signature has {} bytes, expected 74", sig->size()));
  MinisignSignature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    out.prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    out.prehashed = false;
  else
    return std::unexpected(std::string("unsupported signature algorithm"));
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_number.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("signature lacks its trusted comment"));
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base::base64_decode(lines[3]);
  if (!global) return std::unexpected("global signature is not base64: " + global.error().message);
  if (global->size() != 64)
    return std::unexpected(fmt::format("global signature has {} bytes, expected 64", global->size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

std::expected<void, std::string> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                  std::string_view data) {
  if (signature.key_number != key.key_number)
    return std::unexpected(fmt::format("signature key ID {} does not match public key {}", hex_id(signature.key_number),
                                       key.key_id()));
  if (!signature.prehashed)
    return std::unexpected(std::string("legacy signature without pre-hashing is not accepted"));
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 || size != 64)
    return std::unexpected(std::string("BLAKE2b-512 digest failed"));
  if (!ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size()))
    return std::unexpected(std::string("signature does not verify"));
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature.data(), global.data(), global.size()))
    return std::unexpected(std::string("global signature does not verify"));
  return {};
}

}  // namespace ow::updater
