// A package's `manifest.json`: exactly the string members name, version and description, read
// strictly (no other member, no member twice, nothing but white space after the object).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "core/plugin_names.hpp"

namespace ow::extensions {

using base::SemVer;
using base::parse_semver;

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
