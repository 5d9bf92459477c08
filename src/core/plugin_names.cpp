#include "base/try.hpp"
#include "core/plugin_names.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ow::core {

std::string PluginNameError::display() const {
  switch (kind) {
    case Kind::Empty: return "plugin name must not be empty";
    case Kind::NotAscii: return "plugin name must be ASCII";
    case Kind::TooLong: return fmt::format("plugin name exceeds the {}-byte limit ({} bytes)", kPluginNameMaxBytes, length);
    case Kind::InvalidStart: return "plugin name must start with a lowercase letter";
    case Kind::InvalidCharacter: return "plugin name may contain only lowercase letters, digits, and hyphens";
  }
  return {};
}

std::expected<void, PluginNameError> PluginNameV1::validate(std::string_view text) {
  using K = PluginNameError::Kind;
  if (text.empty()) return std::unexpected(PluginNameError{K::Empty});
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::unexpected(PluginNameError{K::NotAscii});
  if (text.size() > kPluginNameMaxBytes) return std::unexpected(PluginNameError{K::TooLong, text.size()});
  if (text[0] < 'a' || text[0] > 'z') return std::unexpected(PluginNameError{K::InvalidStart});
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return std::unexpected(PluginNameError{K::InvalidCharacter});
  }
  return {};
}

std::expected<PluginNameV1, PluginNameError> PluginNameV1::make(std::string_view text) {
  OW_TRY(validate(text));
  return PluginNameV1(std::string(text));
}

std::string PluginQualifiedNameError::display() const {
  switch (kind) {
    case Kind::Empty: return "resource name must not be empty";
    case Kind::TooLong:
      return fmt::format("resource name exceeds the {}-byte limit ({} bytes)", kPluginResourceNameMaxBytes, length);
    case Kind::ControlCharacter: return "resource name must not contain NUL or control characters";
  }
  return {};
}

std::string PluginQualifiedNameV1::display() const { return plugin_.as_str() + ":" + name_; }

std::expected<void, PluginQualifiedNameError> PluginQualifiedNameV1::validate_name(std::string_view name) {
  using K = PluginQualifiedNameError::Kind;
  if (name.empty()) return std::unexpected(PluginQualifiedNameError{K::Empty});
  if (name.size() > kPluginResourceNameMaxBytes)
    return std::unexpected(PluginQualifiedNameError{K::TooLong, name.size()});
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto b = static_cast<unsigned char>(name[i]);
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    bool c1 = b == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f &&
              static_cast<unsigned char>(name[i + 1]) >= 0x80;
    if (b < 0x20 || b == 0x7f || c1) return std::unexpected(PluginQualifiedNameError{K::ControlCharacter});
  }
  return {};
}

std::expected<PluginQualifiedNameV1, PluginQualifiedNameError> PluginQualifiedNameV1::make(PluginNameV1 plugin,
                                                                                           std::string_view name) {
  OW_TRY(validate_name(name));
  return PluginQualifiedNameV1(std::move(plugin), std::string(name));
}

namespace {
PluginNameResolution qualified_or_invalid(const PluginNameV1& plugin, std::string_view name) {
  auto q = PluginQualifiedNameV1::make(plugin, name);
  if (!q) return {PluginNameResolution::Invalid{q.error()}};
  return {PluginNameResolution::Qualified{std::move(*q)}};
}
}  // namespace

PluginNameResolution qualify_plugin_name(const std::vector<PluginNameV1>& plugins, std::string_view name) {
  std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) return resolve_unqualified_plugin_name(plugins, name);
  std::string_view head = name.substr(0, colon);
  if (PluginNameV1::validate(head)) {
    auto it = std::find_if(plugins.begin(), plugins.end(), [&](const PluginNameV1& p) { return p.as_str() == head; });
    if (it != plugins.end()) return qualified_or_invalid(*it, name.substr(colon + 1));
  }
  return {PluginNameResolution::Unqualified{std::string(name)}};
}

PluginNameResolution resolve_unqualified_plugin_name(const std::vector<PluginNameV1>& plugins, std::string_view name) {
  if (auto ok = PluginQualifiedNameV1::validate_name(name); !ok) return {PluginNameResolution::Invalid{ok.error()}};
  if (plugins.empty()) return {PluginNameResolution::Unqualified{std::string(name)}};
  if (plugins.size() == 1) return qualified_or_invalid(plugins.front(), name);
  PluginNameResolution::Ambiguous amb;
  for (const PluginNameV1& p : plugins) {
    auto q = PluginQualifiedNameV1::make(p, name);
    if (q) amb.candidates.push_back(std::move(*q));
  }
  return {std::move(amb)};
}

}  // namespace ow::core
