// Semantic Versioning 2.0.0: the strict grammar and the precedence order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::base {

// A SemVer 2.0.0 version; `text` is the version as written, which the strict grammar makes
// its canonical form.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
  std::string text;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Nothing unless `text` is exactly a SemVer 2.0.0 version (no "v", no white space, no leading
// zeros in numeric identifiers).
std::optional<SemVer> parse_semver(std::string_view text);

// SemVer precedence: major, minor, patch, then pre-release (a version without one orders after
// the same version with one); build metadata is ignored, so "1.0.0+a" and "1.0.0+b" are equivalent.
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);

}  // namespace ow::base
