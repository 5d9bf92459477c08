// Plugin identities beyond the plain name: tool names and the synthetic name under which a
// plugin tool is offered to the model, package-relative virtual paths (NFC), `plugin+` resource
// URIs, package digests and the origin record of plugin-provided items.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"
#include "core/plugin_names.hpp"

namespace ow::core {

// The default (empty) name; kept for records that still start from it explicitly.
const PluginNameV1& placeholder_plugin_name();
// PluginNameV1("demo")
std::string debug_string(const PluginNameV1& name);

inline constexpr std::size_t kPluginToolNameMaxBytes = 128;

struct PluginToolNameGrammarError {
  enum class Kind { Empty, TooLong, ControlCharacter, WhiteSpace, StructuralDelimiter };
  Kind kind = Kind::Empty;
  std::size_t length = 0;
  std::string display() const;
  friend bool operator==(const PluginToolNameGrammarError&, const PluginToolNameGrammarError&) = default;
};

class PluginToolNameV1 {
 public:
  static std::expected<void, PluginToolNameGrammarError> validate(std::string_view text);
  static std::expected<PluginToolNameV1, PluginToolNameGrammarError> make(std::string_view text);
  const std::string& as_str() const { return text_; }
  friend bool operator==(const PluginToolNameV1&, const PluginToolNameV1&) = default;

 private:
  explicit PluginToolNameV1(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

struct PluginToolNameParseError {
  struct MissingPrefix {
    friend bool operator==(const MissingPrefix&, const MissingPrefix&) = default;
  };
  struct MissingSeparator {
    friend bool operator==(const MissingSeparator&, const MissingSeparator&) = default;
  };
  std::variant<MissingPrefix, MissingSeparator, PluginNameError, PluginToolNameGrammarError> v;
  friend bool operator==(const PluginToolNameParseError&, const PluginToolNameParseError&) = default;
};

// "plugin__" + plugin + "__" + tool
std::string synth_plugin_tool_name(const PluginNameV1& plugin, const PluginToolNameV1& tool);
std::expected<std::pair<PluginNameV1, PluginToolNameV1>, PluginToolNameParseError> parse_plugin_tool_name(
    std::string_view text);

// ---- virtual paths -------------------------------------------------------------------------------

inline constexpr std::size_t kPluginVirtualPathMaxBytes = 1024;

struct PluginVirtualPathError {
  enum class Kind {
    Empty, TooLong, LeadingSlash, TrailingSlash, EmptyComponent, CurrentDirectory, ParentDirectory, Backslash,
    ControlCharacter
  };
  Kind kind = Kind::Empty;
  std::size_t length = 0;
  std::string display() const;
  friend bool operator==(const PluginVirtualPathError&, const PluginVirtualPathError&) = default;
};

// Relative, slash-separated, held in Unicode normalisation form C.
class PluginVirtualPathV1 {
 public:
  PluginVirtualPathV1() = default;   // only as a target of reading
  static std::expected<PluginVirtualPathV1, PluginVirtualPathError> make(std::string_view text);
  const std::string& as_str() const { return text_; }
  std::vector<std::string_view> components() const;
  std::string debug_string() const;   // PluginVirtualPathV1("a/b")
  friend bool operator==(const PluginVirtualPathV1&, const PluginVirtualPathV1&) = default;

 private:
  explicit PluginVirtualPathV1(std::string t) : text_(std::move(t)) {}
  std::string text_;
};
OW_RL_DECLARE(PluginVirtualPathV1);

enum class PluginResourceKindV1 { skills, facets, subagents, templates };
OW_RL_DECLARE(PluginResourceKindV1);
std::string_view as_str(PluginResourceKindV1 kind);

struct PluginResourceKindError {
  std::string text;
  std::string display() const;
  friend bool operator==(const PluginResourceKindError&, const PluginResourceKindError&) = default;
};
std::expected<PluginResourceKindV1, PluginResourceKindError> parse_plugin_resource_kind(std::string_view text);

struct PluginResourceUriError {
  enum class Kind {
    MissingScheme, MissingAuthoritySeparator, PercentEncoding, QueryString, Fragment, Credentials, Port, MissingPath,
    InvalidPluginName, InvalidKind, InvalidPath
  };
  Kind kind = Kind::MissingScheme;
  std::variant<std::monostate, PluginNameError, PluginResourceKindError, PluginVirtualPathError> inner;
  std::string display() const;
  friend bool operator==(const PluginResourceUriError&, const PluginResourceUriError&) = default;
};

struct PluginResourceUriV1 {
  PluginNameV1 plugin;
  PluginResourceKindV1 kind = PluginResourceKindV1::skills;
  PluginVirtualPathV1 path;
  static std::expected<PluginResourceUriV1, PluginResourceUriError> parse(std::string_view text);
  std::string display() const;   // plugin+<plugin>://<kind>/<path>
  friend bool operator==(const PluginResourceUriV1&, const PluginResourceUriV1&) = default;
};

// ---- package digests ---------------------------------------------------------------------------

struct PluginPackageDigestError {
  enum class Kind { WrongLength, NotLowercaseHex };
  Kind kind = Kind::WrongLength;
  std::size_t length = 0;
  std::string display() const;
  friend bool operator==(const PluginPackageDigestError&, const PluginPackageDigestError&) = default;
};

class PluginPackageDigestV1 {
 public:
  PluginPackageDigestV1() = default;
  explicit PluginPackageDigestV1(std::array<std::uint8_t, 32> bytes) : bytes_(bytes) {}
  static std::expected<PluginPackageDigestV1, PluginPackageDigestError> from_hex(std::string_view text);
  std::string to_hex_string() const;
  std::string debug_string() const;   // PluginPackageDigestV1(<hex>)
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  friend bool operator==(const PluginPackageDigestV1&, const PluginPackageDigestV1&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};
OW_RL_DECLARE(PluginPackageDigestV1);

struct PluginOriginV1 {
  PluginNameV1 plugin_name;
  PluginPackageDigestV1 package_digest;
  PluginVirtualPathV1 virtual_path;
  friend bool operator==(const PluginOriginV1&, const PluginOriginV1&) = default;
};
OW_RL_DECLARE(PluginOriginV1);

}  // namespace ow::core
