#include "core/catalog/plugin.hpp"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "core/options/text_quote.hpp"

namespace ow::core {

const PluginNameV1& placeholder_plugin_name() {
  static const PluginNameV1 name;
  return name;
}

std::string debug_string(const PluginNameV1& name) { return "PluginNameV1(" + debug_quote(name.as_str()) + ")"; }

std::string PluginToolNameGrammarError::display() const {
  switch (kind) {
    case Kind::Empty: return "tool name must not be empty";
    case Kind::TooLong: return fmt::format("tool name exceeds the {}-byte limit ({} bytes)", kPluginToolNameMaxBytes, length);
    case Kind::ControlCharacter: return "tool name must not contain NUL or control characters";
    case Kind::WhiteSpace: return "tool name must not contain whitespace";
    case Kind::StructuralDelimiter: return "tool name must not contain the __ structural delimiter";
  }
  return {};
}

std::expected<void, PluginToolNameGrammarError> PluginToolNameV1::validate(std::string_view text) {
  using K = PluginToolNameGrammarError::Kind;
  if (text.empty()) return std::unexpected(PluginToolNameGrammarError{K::Empty});
  if (text.size() > kPluginToolNameMaxBytes) return std::unexpected(PluginToolNameGrammarError{K::TooLong, text.size()});
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    // White space first: tab and U+0085 are both, and count as white space.
    if (is_unicode_whitespace(c)) return std::unexpected(PluginToolNameGrammarError{K::WhiteSpace});
    if (is_control_code_point(c)) return std::unexpected(PluginToolNameGrammarError{K::ControlCharacter});
  }
  if (text.find("__") != std::string_view::npos) return std::unexpected(PluginToolNameGrammarError{K::StructuralDelimiter});
  return {};
}

std::expected<PluginToolNameV1, PluginToolNameGrammarError> PluginToolNameV1::make(std::string_view text) {
  OW_TRY(validate(text));
  return PluginToolNameV1(std::string(text));
}

std::string synth_plugin_tool_name(const PluginNameV1& plugin, const PluginToolNameV1& tool) {
  return "plugin__" + plugin.as_str() + "__" + tool.as_str();
}

std::expected<std::pair<PluginNameV1, PluginToolNameV1>, PluginToolNameParseError> parse_plugin_tool_name(
    std::string_view text) {
  constexpr std::string_view kPrefix = "plugin__";
  if (!text.starts_with(kPrefix)) return std::unexpected(PluginToolNameParseError{PluginToolNameParseError::MissingPrefix{}});
  std::string_view rest = text.substr(kPrefix.size());
  auto sep = rest.find("__");
  if (sep == std::string_view::npos)
    return std::unexpected(PluginToolNameParseError{PluginToolNameParseError::MissingSeparator{}});
  auto plugin = PluginNameV1::make(rest.substr(0, sep));
  if (!plugin) return std::unexpected(PluginToolNameParseError{plugin.error()});
  auto tool = PluginToolNameV1::make(rest.substr(sep + 2));
  if (!tool) return std::unexpected(PluginToolNameParseError{tool.error()});
  return std::pair{std::move(*plugin), std::move(*tool)};
}

// ---- virtual paths -------------------------------------------------------------------------------

std::string PluginVirtualPathError::display() const {
  switch (kind) {
    case Kind::Empty: return "virtual path must not be empty";
    case Kind::TooLong:
      return fmt::format("virtual path exceeds the {}-byte limit ({} bytes)", kPluginVirtualPathMaxBytes, length);
    case Kind::LeadingSlash: return "virtual path must not start with a slash";
    case Kind::TrailingSlash: return "virtual path must not end with a slash";
    case Kind::EmptyComponent: return "virtual path must not contain an empty component";
    case Kind::CurrentDirectory: return "virtual path must not contain a . component";
    case Kind::ParentDirectory: return "virtual path must not contain a .. component";
    case Kind::Backslash: return "virtual path must not contain a backslash";
    case Kind::ControlCharacter: return "virtual path must not contain NUL or control characters";
  }
  return {};
}

namespace {

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString normalized =
      n->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto slash = text.find('/', start);
    out.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_control_code_point(next_code_point(text, i))) return true;
  return false;
}

}  // namespace

std::expected<PluginVirtualPathV1, PluginVirtualPathError> PluginVirtualPathV1::make(std::string_view text) {
  using K = PluginVirtualPathError::Kind;
  std::string s = nfc(text);
  if (s.empty()) return std::unexpected(PluginVirtualPathError{K::Empty});
  if (s.size() > kPluginVirtualPathMaxBytes) return std::unexpected(PluginVirtualPathError{K::TooLong, s.size()});
  if (s.front() == '/') return std::unexpected(PluginVirtualPathError{K::LeadingSlash});
  if (s.back() == '/') return std::unexpected(PluginVirtualPathError{K::TrailingSlash});
  if (s.find('\\') != std::string::npos) return std::unexpected(PluginVirtualPathError{K::Backslash});
  if (has_control(s)) return std::unexpected(PluginVirtualPathError{K::ControlCharacter});
  for (std::string_view c : split_slash(s)) {
    if (c.empty()) return std::unexpected(PluginVirtualPathError{K::EmptyComponent});
    if (c == ".") return std::unexpected(PluginVirtualPathError{K::CurrentDirectory});
    if (c == "..") return std::unexpected(PluginVirtualPathError{K::ParentDirectory});
  }
  return PluginVirtualPathV1(std::move(s));
}

std::vector<std::string_view> PluginVirtualPathV1::components() const { return split_slash(text_); }

std::string PluginVirtualPathV1::debug_string() const { return "PluginVirtualPathV1(" + debug_quote(text_) + ")"; }

// ---- resource kinds and URIs ----------------------------------------------------------------------

namespace {
constexpr std::string_view kKinds[] = {"skills", "facets", "subagents", "templates"};
}

std::string_view as_str(PluginResourceKindV1 kind) { return kKinds[static_cast<std::size_t>(kind)]; }

std::string PluginResourceKindError::display() const {
  return "unknown plugin resource kind " + debug_quote(text) + " (expected one of skills, facets, subagents, templates)";
}

std::expected<PluginResourceKindV1, PluginResourceKindError> parse_plugin_resource_kind(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (text == kKinds[i]) return static_cast<PluginResourceKindV1>(i);
  return std::unexpected(PluginResourceKindError{std::string(text)});
}

std::string PluginResourceUriError::display() const {
  switch (kind) {
    case Kind::MissingScheme: return "plugin resource URI must start with the plugin+ scheme";
    case Kind::MissingAuthoritySeparator: return "plugin resource URI must contain :// after the plugin name";
    case Kind::PercentEncoding: return "plugin resource URI must not contain percent-encoding";
    case Kind::QueryString: return "plugin resource URI must not contain a query string";
    case Kind::Fragment: return "plugin resource URI must not contain a fragment";
    case Kind::Credentials: return "plugin resource URI must not contain credentials";
    case Kind::Port: return "plugin resource URI authority must not contain a port";
    case Kind::MissingPath: return "plugin resource URI must specify a resource path after the kind";
    case Kind::InvalidPluginName: return "plugin name invalid: " + std::get<PluginNameError>(inner).display();
    case Kind::InvalidKind: return "resource kind invalid: " + std::get<PluginResourceKindError>(inner).display();
    case Kind::InvalidPath: return "virtual path invalid: " + std::get<PluginVirtualPathError>(inner).display();
  }
  return {};
}

std::expected<PluginResourceUriV1, PluginResourceUriError> PluginResourceUriV1::parse(std::string_view text) {
  using K = PluginResourceUriError::Kind;
  auto fail = [](K k) { return std::unexpected(PluginResourceUriError{k, std::monostate{}}); };
  if (text.find('%') != std::string_view::npos) return fail(K::PercentEncoding);
  if (text.find('?') != std::string_view::npos) return fail(K::QueryString);
  if (text.find('#') != std::string_view::npos) return fail(K::Fragment);
  constexpr std::string_view kScheme = "plugin+";
  if (!text.starts_with(kScheme)) return fail(K::MissingScheme);
  std::string_view rest = text.substr(kScheme.size());
  auto sep = rest.find("://");
  if (sep == std::string_view::npos) return fail(K::MissingAuthoritySeparator);
  auto plugin = PluginNameV1::make(rest.substr(0, sep));
  if (!plugin) return std::unexpected(PluginResourceUriError{K::InvalidPluginName, plugin.error()});
  std::string_view after = rest.substr(sep + 3);
  auto slash = after.find('/');
  if (slash == std::string_view::npos) return fail(K::MissingPath);
  std::string_view authority = after.substr(0, slash);
  if (authority.find('@') != std::string_view::npos) return fail(K::Credentials);
  if (authority.find(':') != std::string_view::npos) return fail(K::Port);
  auto kind = parse_plugin_resource_kind(authority);
  if (!kind) return std::unexpected(PluginResourceUriError{K::InvalidKind, kind.error()});
  auto path = PluginVirtualPathV1::make(after.substr(slash + 1));
  if (!path) return std::unexpected(PluginResourceUriError{K::InvalidPath, path.error()});
  return PluginResourceUriV1{std::move(*plugin), *kind, std::move(*path)};
}

std::string PluginResourceUriV1::display() const {
  return "plugin+" + plugin.as_str() + "://" + std::string(as_str(kind)) + "/" + path.as_str();
}

// ---- digests ----------------------------------------------------------------------------------

std::string PluginPackageDigestError::display() const {
  if (kind == Kind::WrongLength) return fmt::format("package digest must be exactly 64 hex characters ({} characters)", length);
  return "package digest must contain only lowercase hex characters";
}

std::expected<PluginPackageDigestV1, PluginPackageDigestError> PluginPackageDigestV1::from_hex(std::string_view text) {
  using K = PluginPackageDigestError::Kind;
  if (text.size() != 64) return std::unexpected(PluginPackageDigestError{K::WrongLength, text.size()});
  std::array<std::uint8_t, 32> bytes{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(PluginPackageDigestError{K::NotLowercaseHex});
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return PluginPackageDigestV1(bytes);
}

std::string PluginPackageDigestV1::to_hex_string() const { return base::hex_encode(bytes_); }

std::string PluginPackageDigestV1::debug_string() const { return "PluginPackageDigestV1(" + to_hex_string() + ")"; }

}  // namespace ow::core
