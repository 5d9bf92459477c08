#include "extensions/plugin_manifest.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/record/json_tree.hpp"
#include "base/record/meta.hpp"
#include "base/utf8.hpp"
#include "extensions/plugin_package.hpp"

namespace ow::extensions {

namespace {

using MKind = PluginManifestErrorV1::Kind;

std::unexpected<PluginManifestErrorV1> manifest_fail(MKind kind, std::string text = {}, std::uint64_t count = 0) {
  return std::unexpected(PluginManifestErrorV1{kind, std::move(text), count});
}

std::string position_text(rl::SourcePos pos) { return fmt::format(" at line {} column {}", pos.line, pos.column); }

}  // namespace

std::string PluginManifestErrorV1::display() const {
  switch (kind) {
    case MKind::InvalidJson: return "manifest is not valid JSON: " + text;
    case MKind::UnknownField: return "manifest declares unknown field " + quote_text(text);
    case MKind::DuplicateField: return "manifest declares duplicate field " + quote_text(text);
    case MKind::MissingField: return "manifest is missing required field " + quote_text(text);
    case MKind::InvalidName: return "manifest name is invalid: " + text;
    case MKind::InvalidVersion: return "manifest version is not valid SemVer 2.0.0";
    case MKind::DescriptionTooLong:
      return fmt::format("manifest description exceeds {} characters ({} characters)", kManifestDescriptionMaxChars,
                         count);
  }
  return {};
}

std::expected<PluginManifestV1, PluginManifestErrorV1> PluginManifestV1::parse(std::string_view bytes) {
  if (!base::is_valid_utf8(bytes)) return manifest_fail(MKind::InvalidJson, "invalid UTF-8 in the manifest text");
  auto tree = rl::parse_json_text(bytes);
  if (!tree) return manifest_fail(MKind::InvalidJson, tree.error().display());
  const rl::JsonNode root = tree->root();
  if (root.kind() != rl::NodeKind::object)
    return manifest_fail(MKind::InvalidJson, "invalid type: " + rl::describe_found(root) +
                                       ", expected struct PluginManifestV1" + position_text(root.before_position()));

  constexpr std::array<std::string_view, 3> kFields{"name", "version", "description"};
  std::array<std::optional<std::string_view>, 3> values;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const std::string_view key = root.key(i);
    const auto* found = std::find(kFields.begin(), kFields.end(), key);
    if (found == kFields.end()) return manifest_fail(MKind::UnknownField, std::string(cut_at_char_boundary(key, 64)));
    auto& slot = values[static_cast<std::size_t>(found - kFields.begin())];
    if (slot) return manifest_fail(MKind::DuplicateField, std::string(cut_at_char_boundary(key, 64)));
    const rl::JsonNode value = root.value(i);
    if (value.kind() != rl::NodeKind::string) {
      const bool container = value.kind() == rl::NodeKind::array || value.kind() == rl::NodeKind::object;
      return manifest_fail(MKind::InvalidJson, "invalid type: " + rl::describe_found(value) + ", expected a string" +
                                         position_text(container ? value.before_position() : value.end_position()));
    }
    slot = value.as_string();
  }
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (!values[i]) return manifest_fail(MKind::MissingField, std::string(kFields[i]));

  PluginManifestV1 manifest;
  auto name = core::PluginNameV1::make(*values[0]);
  if (!name) return manifest_fail(MKind::InvalidName, name.error().display());
  manifest.name = std::move(*name);
  auto version = parse_semver(*values[1]);
  if (!version) return manifest_fail(MKind::InvalidVersion);
  manifest.version = std::move(*version);
  const std::string_view description = *values[2];
  const auto chars = static_cast<std::uint64_t>(std::count_if(
      description.begin(), description.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (chars > kManifestDescriptionMaxChars) return manifest_fail(MKind::DescriptionTooLong, {}, chars);
  manifest.description = std::string(description);
  return manifest;
}

}  // namespace ow::extensions
