// Codex and Kimi Code account profile names. A name becomes part of token and lock file
// names, so it is limited to a path-safe alphabet.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"

namespace ow::core {

// Nothing, or the reason of the first failing rule ("must not be empty", ...).
std::optional<std::string_view> validate_auth_profile_name(std::string_view text);

struct CodexAuthProfileParseError {
  std::string value;
  std::string_view reason;
  std::string display() const;   // invalid codex auth profile "v": reason
  friend bool operator==(const CodexAuthProfileParseError&, const CodexAuthProfileParseError&) = default;
};

struct KimiCodeAuthProfileParseError {
  std::string value;
  std::string_view reason;
  std::string display() const;   // invalid kimi code auth profile "v": reason
  friend bool operator==(const KimiCodeAuthProfileParseError&, const KimiCodeAuthProfileParseError&) = default;
};

class CodexAuthProfile {
 public:
  CodexAuthProfile() = default;   // only as a target of reading
  static std::expected<CodexAuthProfile, CodexAuthProfileParseError> from_str(std::string_view text);
  static std::expected<CodexAuthProfile, CodexAuthProfileParseError> try_from(std::string text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const CodexAuthProfile&, const CodexAuthProfile&) = default;

 private:
  explicit CodexAuthProfile(std::string t) : text_(std::move(t)) {}
  std::string text_;
};
OW_RL_DECLARE(CodexAuthProfile);

class KimiCodeAuthProfile {
 public:
  KimiCodeAuthProfile() = default;
  static std::expected<KimiCodeAuthProfile, KimiCodeAuthProfileParseError> from_str(std::string_view text);
  static std::expected<KimiCodeAuthProfile, KimiCodeAuthProfileParseError> try_from(std::string text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const KimiCodeAuthProfile&, const KimiCodeAuthProfile&) = default;

 private:
  explicit KimiCodeAuthProfile(std::string t) : text_(std::move(t)) {}
  std::string text_;
};
OW_RL_DECLARE(KimiCodeAuthProfile);

}  // namespace ow::core
