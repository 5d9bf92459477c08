// Validated plugin names, plugin-qualified resource names ("demo:review") and the resolution of
// a name against the loaded plugins.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::core {

inline constexpr std::size_t kPluginNameMaxBytes = 64;
inline constexpr std::size_t kPluginResourceNameMaxBytes = 256;

struct PluginNameError {
  enum class Kind { Empty, NotAscii, TooLong, InvalidStart, InvalidCharacter };
  Kind kind = Kind::Empty;
  std::size_t length = 0;  // for TooLong
  std::string display() const;
  friend bool operator==(const PluginNameError&, const PluginNameError&) = default;
};

// ASCII `[a-z][a-z0-9-]*`, 1 to 64 bytes. A default-constructed name is empty and not valid:
// it is only the slot a record reads into or a caller assigns, never a name to use or write.
class PluginNameV1 {
 public:
  PluginNameV1() = default;
  static std::expected<void, PluginNameError> validate(std::string_view text);
  static std::expected<PluginNameV1, PluginNameError> make(std::string_view text);
  const std::string& as_str() const { return name_; }
  friend auto operator<=>(const PluginNameV1&, const PluginNameV1&) = default;
  friend bool operator==(const PluginNameV1&, const PluginNameV1&) = default;

 private:
  explicit PluginNameV1(std::string name) : name_(std::move(name)) {}
  std::string name_;
};
// A JSON string, read through `make`.
OW_RL_DECLARE(PluginNameV1);

struct PluginQualifiedNameError {
  enum class Kind { Empty, TooLong, ControlCharacter };
  Kind kind = Kind::Empty;
  std::size_t length = 0;  // for TooLong
  std::string display() const;
  friend bool operator==(const PluginQualifiedNameError&, const PluginQualifiedNameError&) = default;
};

class PluginQualifiedNameV1 {
 public:
  static std::expected<void, PluginQualifiedNameError> validate_name(std::string_view name);
  static std::expected<PluginQualifiedNameV1, PluginQualifiedNameError> make(PluginNameV1 plugin,
                                                                             std::string_view name);
  const PluginNameV1& plugin() const { return plugin_; }
  const std::string& name() const { return name_; }
  // "plugin:name"
  std::string display() const;
  friend bool operator==(const PluginQualifiedNameV1&, const PluginQualifiedNameV1&) = default;

 private:
  PluginQualifiedNameV1(PluginNameV1 plugin, std::string name) : plugin_(std::move(plugin)), name_(std::move(name)) {}
  PluginNameV1 plugin_;
  std::string name_;
};

struct PluginNameResolution {
  struct Qualified {
    PluginQualifiedNameV1 name;
    friend bool operator==(const Qualified&, const Qualified&) = default;
  };
  struct Unqualified {
    std::string name;  // the input, unchanged
    friend bool operator==(const Unqualified&, const Unqualified&) = default;
  };
  struct Ambiguous {
    std::vector<PluginQualifiedNameV1> candidates;
    friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
  };
  struct Invalid {
    PluginQualifiedNameError error;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  std::variant<Qualified, Unqualified, Ambiguous, Invalid> value;
  friend bool operator==(const PluginNameResolution&, const PluginNameResolution&) = default;
};

// `plugins`: the loaded plugins, sorted and without duplicates.
PluginNameResolution qualify_plugin_name(const std::vector<PluginNameV1>& plugins, std::string_view name);
PluginNameResolution resolve_unqualified_plugin_name(const std::vector<PluginNameV1>& plugins,
                                                     std::string_view name);

}  // namespace ow::core

template <>
struct std::hash<ow::core::PluginNameV1> {
  std::size_t operator()(const ow::core::PluginNameV1& n) const noexcept {
    return std::hash<std::string>{}(n.as_str());
  }
};
