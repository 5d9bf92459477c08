// A package's `manifest.json`: exactly the string members name, version and description, read
// strictly (no other member, no member twice, nothing but white space after the object).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_names.hpp"

namespace ow::extensions {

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

struct PluginManifestErrorV1 {
  enum class Kind : std::uint8_t {
    InvalidJson, UnknownField, DuplicateField, MissingField, InvalidName, InvalidVersion, DescriptionTooLong
  };
  Kind kind = Kind::InvalidJson;
  // The reader's text, the member name (cut to 64 bytes), or the name error's text.
  std::string text;
  std::uint64_t count = 0;  // characters of a description that is too long
  std::string display() const;
  friend bool operator==(const PluginManifestErrorV1&, const PluginManifestErrorV1&) = default;
};

inline constexpr std::size_t kManifestDescriptionMaxChars = 512;

struct PluginManifestV1 {
  core::PluginNameV1 name;
  SemVer version;
  std::string description;

  static std::expected<PluginManifestV1, PluginManifestErrorV1> parse(std::string_view bytes);
};

}  // namespace ow::extensions
