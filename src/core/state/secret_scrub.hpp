// Removes known secret values and recognisable API tokens from text that leaves the daemon.
// The inventory is filled once, then published as an immutable snapshot; scrubbing is pure
// and may run on any thread against a shared inventory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace ow::core {

inline constexpr std::string_view kRedactionMarker = "[ostrawind-redacted]";

enum class AddSecretOutcome { added, empty, too_long, full, duplicate };

class CredentialInventory {
 public:
  static constexpr std::size_t kMaxSecretBytes = 4096;
  static constexpr std::size_t kMaxSecrets = 4096;

  CredentialInventory();
  // Stored byte for byte: no trimming, case folding or normalisation.
  AddSecretOutcome add_secret(std::string_view value);

  const std::vector<std::string>& secrets() const { return secrets_; }
  std::uint64_t longest_secret_len() const { return longest_secret_len_; }
  std::uint64_t rejected_too_long() const { return rejected_too_long_; }
  std::uint64_t rejected_full() const { return rejected_full_; }
  std::uint64_t rejected_other() const { return rejected_other_; }

  // Indices into secrets() of the secrets that begin with byte b.
  const std::vector<std::uint32_t>& starting_with(unsigned char b) const { return by_first_byte_[b]; }

 private:
  std::vector<std::string> secrets_;
  std::uint64_t longest_secret_len_ = 0;
  std::uint64_t rejected_too_long_ = 0;
  std::uint64_t rejected_full_ = 0;
  std::uint64_t rejected_other_ = 0;   // counted by callers outside this file
  std::array<std::vector<std::uint32_t>, 256> by_first_byte_;
};

// Replaces each known secret and each token body of 16 or more token characters after a
// recognised prefix with kRedactionMarker; the prefix itself stays visible.
std::string scrub_text(std::string_view text, const CredentialInventory& inventory);
// Scrubs every string value and member name at any depth; numbers, booleans and order are kept
// (members whose scrubbed names coincide keep the last value).
boost::json::value scrub_json_value(const boost::json::value& value, const CredentialInventory& inventory);

bool is_token_char(char c);

}  // namespace ow::core
