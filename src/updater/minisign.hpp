// minisign public keys and signatures, verified over libcrypto: Ed25519 over the BLAKE2b-512
// digest of the data (the pre-hashed kind; the legacy kind that signs the data itself is
// refused), then the global signature over the signature and its trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ow::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_number{};
  std::array<std::uint8_t, 32> key{};
  // The key number as minisign prints it: 16 upper-case hexadecimal digits.
  std::string key_id() const;
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_number{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The two-line form: "untrusted comment: ..." ending with the key's identifier (in hexadecimal,
// leading zeros optional, as minisign leaves them out), then the
// base64 of "Ed", the key number and the key. A final line end is allowed.
std::expected<MinisignPublicKey, std::string> decode_public_key(std::string_view text);
// The four-line form: untrusted comment, signature line, "trusted comment: ...", global signature.
std::expected<MinisignSignature, std::string> decode_signature(std::string_view text);
// Whether `signature` by `key` covers `data` under the rules above; the reason when not.
std::expected<void, std::string> verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                  std::string_view data);

}  // namespace ow::updater
