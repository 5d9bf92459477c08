#include "tui_theme/loader/loader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "base/try.hpp"
#include "config/document/readers.hpp"
#include "core/options/text_quote.hpp"
#include "tui_theme/catalog.hpp"
#include "tui_theme/hsv.hpp"

namespace ow::tui_theme::loader {
namespace {

using config::DocumentKind;
using config::DocumentMember;
using config::DocumentValue;

template <class T>
using Reason = std::expected<T, std::string>;

std::unexpected<ThemeRefError> ref_error(ThemeRefError::Kind kind, std::string detail = {}) {
  return std::unexpected(ThemeRefError{kind, std::move(detail)});
}

std::unexpected<ThemeValidationError> invalid(ThemeValidationError::Kind kind, std::string message) {
  return std::unexpected(ThemeValidationError{kind, std::move(message)});
}

std::string ticked(std::string_view text) { return "`" + std::string(text) + "`"; }

// The first key that a map repeats, anywhere in the document: configuration files refuse them
// in the same words, and a theme that names a token twice is more likely a slip than a choice.
std::optional<config::DocumentReadError> first_repeated_key(const DocumentValue& v) {
  if (v.is_array()) {
    for (const DocumentValue& item : v.items()) {
      if (auto found = first_repeated_key(item)) return found;
    }
  }
  if (!v.is_object()) return std::nullopt;
  std::set<std::string_view> seen;
  for (const DocumentMember& m : v.members()) {
    if (!seen.insert(m.key).second) return config::DocumentReadError{"duplicate field " + ticked(m.key), m.key_pos};
  }
  for (const DocumentMember& m : v.members()) {
    if (auto found = first_repeated_key(m.value)) return found;
  }
  return std::nullopt;
}

// The segments of a pointer ("/a/b~1c") as written, or nothing when one is malformed.
std::optional<std::vector<std::string_view>> pointer_segments(std::string_view pointer) {
  std::vector<std::string_view> segments;
  pointer.remove_prefix(1);   // the "/" before the first segment
  while (true) {
    const std::size_t end = pointer.find('/');
    const std::string_view segment = pointer.substr(0, end);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    for (std::size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] != '~') continue;
      if (i + 1 >= segment.size() || (segment[i + 1] != '0' && segment[i + 1] != '1')) return std::nullopt;
    }
    segments.push_back(segment);
    if (end == std::string_view::npos) break;
    pointer.remove_prefix(end + 1);
  }
  return segments;
}

std::string unescape_segment(std::string_view segment) {
  std::string key;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '~') {
      key += segment[++i] == '0' ? '~' : '/';
    } else {
      key += segment[i];
    }
  }
  return key;
}

const DocumentValue* lookup(const DocumentValue& root, const std::vector<std::string_view>& segments) {
  const DocumentValue* at = &root;
  for (std::string_view segment : segments) {
    const std::string key = unescape_segment(segment);
    if (at->is_object()) {
      at = at->find(key);
    } else if (at->is_array()) {
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      if (ec != std::errc() || end != key.data() + key.size() || (key.size() > 1 && key.front() == '0') ||
          index >= at->items().size()) {
        return nullptr;
      }
      at = &at->items()[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::expected<DocumentValue, ThemeRefError> resolve(const DocumentValue& root, const DocumentValue& v,
                                                    std::vector<std::string>& path) {
  using Kind = ThemeRefError::Kind;
  if (v.is_array()) {
    std::vector<DocumentValue> items;
    items.reserve(v.items().size());
    for (const DocumentValue& item : v.items()) {
      auto resolved = resolve(root, item, path);
      if (!resolved) return resolved;
      items.push_back(std::move(*resolved));
    }
    return DocumentValue::array(std::move(items));
  }
  if (!v.is_object()) return v;
  const DocumentValue* ref = v.find("$ref");
  if (ref == nullptr) {
    std::vector<DocumentMember> members;
    members.reserve(v.members().size());
    for (const DocumentMember& m : v.members()) {
      auto resolved = resolve(root, m.value, path);
      if (!resolved) return resolved;
      members.push_back({m.key, std::move(*resolved), m.key_pos});
    }
    DocumentValue out = DocumentValue::object(std::move(members));
    out.set_pos(v.pos());
    return out;
  }
  if (v.members().size() != 1) {
    std::string keys;
    for (const DocumentMember& m : v.members()) keys += (keys.empty() ? "" : ", ") + m.key;
    return ref_error(Kind::SiblingKeys, std::move(keys));
  }
  if (!ref->is_string()) return ref_error(Kind::RefNotString);
  const std::string& text = ref->as_string();
  if (!text.starts_with("#/")) return ref_error(Kind::NotFragmentPointer, core::debug_quote(text));
  const auto segments = pointer_segments(std::string_view(text).substr(1));
  if (!segments) return ref_error(Kind::MalformedPointer, text);
  if (std::ranges::find(path, text) != path.end()) return ref_error(Kind::Cycle, text);
  const DocumentValue* target = lookup(root, *segments);
  if (target == nullptr || target->is_null()) return ref_error(Kind::TargetNotFound, text);
  path.push_back(text);
  auto resolved = resolve(root, *target, path);
  path.pop_back();
  return resolved;
}

std::string key_list_debug(const DocumentValue& map) {
  std::vector<std::string> keys;
  for (const DocumentMember& m : map.members()) keys.push_back(m.key);
  return core::debug_quote_list(keys);
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::uint8_t hex_pair(char hi, char lo) {
  const auto digit = [](char c) -> int {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
  };
  return static_cast<std::uint8_t>(digit(hi) * 16 + digit(lo));
}

Reason<tui::Color> read_hex(const std::string& text) {
  if (!text.starts_with('#')) return std::unexpected("hex color must start with `#`, got " + core::debug_quote(text));
  const std::string_view digits = std::string_view(text).substr(1);
  if (digits.size() != 6 || !std::ranges::all_of(digits, is_hex_digit)) {
    return std::unexpected("hex color must be 6 ASCII hex digits (`#RRGGBB`), got " + core::debug_quote(text) + " (" +
                           std::to_string(digits.size()) + " bytes)");
  }
  return tui::Color::rgb(hex_pair(digits[0], digits[1]), hex_pair(digits[2], digits[3]), hex_pair(digits[4], digits[5]));
}

Reason<tui::Color> read_rgb_triple(const std::vector<DocumentValue>& items) {
  const bool fractions = std::ranges::any_of(items, [](const DocumentValue& x) { return x.kind() == DocumentKind::f64; });
  std::array<std::uint8_t, 3> c{};
  for (std::size_t i = 0; i < 3; ++i) {
    const DocumentValue& x = items[i];
    if (fractions) {
      if (!x.is_number()) return std::unexpected(std::string("rgb component is not a number"));
      c[i] = unit_to_channel(x.as_f64());
    } else if (x.kind() == DocumentKind::i64) {
      c[i] = 0;   // negative
    } else if (x.kind() == DocumentKind::u64 &&
               x.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      c[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(x.as_u64(), 255));
    } else {
      return std::unexpected(std::string("rgb component is not an integer"));
    }
  }
  return tui::Color::rgb(c[0], c[1], c[2]);
}

Reason<tui::Color> read_hsv_triple(const std::vector<DocumentValue>& items) {
  static constexpr std::array<std::string_view, 3> kNames = {"hue", "saturation", "value"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!items[i].is_number()) return std::unexpected(std::string(kNames[i]) + " must be a number");
  }
  const double hue = std::clamp(items[0].as_f64(), 0.0, 360.0) / 360.0;
  const double saturation = std::clamp(items[1].as_f64(), 0.0, 1.0);
  const double value = std::clamp(items[2].as_f64(), 0.0, 1.0);
  const auto rgb = hsv_to_rgb(hue, saturation, value);
  return tui::Color::rgb(rgb[0], rgb[1], rgb[2]);
}

Reason<tui::Color> read_color(const DocumentValue& v) {
  if (!v.is_object()) return std::unexpected(std::string("color must be an object with an `rgb` or `hsv` key"));
  const DocumentValue* rgb = v.find("rgb");
  const DocumentValue* hsv = v.find("hsv");
  if (rgb == nullptr && hsv == nullptr) return std::unexpected(std::string("color object must have an `rgb` or `hsv` key"));
  if (v.members().size() != 1) {
    return std::unexpected("color object must have exactly one key (`rgb` or `hsv`), got: " + key_list_debug(v));
  }
  if (rgb != nullptr) {
    if (rgb->is_string()) return read_hex(rgb->as_string());
    if (rgb->is_array() && rgb->items().size() == 3) return read_rgb_triple(rgb->items());
    return std::unexpected(std::string("`rgb` must be a hex string like \"#78c8ff\" or a triple like [120, 200, 255]"));
  }
  if (hsv->is_array() && hsv->items().size() == 3) return read_hsv_triple(hsv->items());
  return std::unexpected(std::string("`hsv` must be a triple like [200, 0.53, 1.0]"));
}

std::expected<ParsedVariant, ThemeValidationError> parse_variant(const DocumentValue& map, std::string_view variant,
                                                                 std::vector<std::string>& warnings) {
  using Kind = ThemeValidationError::Kind;
  ParsedVariant out;
  for (const DocumentMember& entry : map.members()) {
    const std::optional<ThemeToken> token = catalog::token_from_name(entry.key);
    if (!token) {
      warnings.push_back("unknown token name " + ticked(entry.key) + " in " + ticked(variant) + " variant; ignored");
      continue;
    }
    const std::string where = " of token " + ticked(entry.key) + " under " + ticked(variant);
    if (!entry.value.is_object()) {
      return invalid(Kind::UnknownTokenKey, "unknown key `<root>` in token " + ticked(entry.key) + " under " + ticked(variant));
    }
    TokenStyle style;
    for (const DocumentMember& m : entry.value.members()) {
      if (m.key == "fg" || m.key == "bg") {
        auto color = read_color(m.value);
        if (!color) return invalid(Kind::InvalidColor, "invalid color for " + ticked(m.key) + where + ": " + color.error());
        (m.key == "fg" ? style.fg : style.bg) = *color;
        continue;
      }
      const tui::Modifier modifier = m.key == "b"   ? tui::Modifier::kBold
                                     : m.key == "i" ? tui::Modifier::kItalic
                                     : m.key == "u" ? tui::Modifier::kUnderlined
                                     : m.key == "s" ? tui::Modifier::kCrossedOut
                                                    : tui::Modifier();
      if (modifier.empty()) {
        return invalid(Kind::UnknownTokenKey,
                       "unknown key " + ticked(m.key) + " in token " + ticked(entry.key) + " under " + ticked(variant));
      }
      if (!m.value.is_bool()) return invalid(Kind::ModifierNotBoolean, "modifier " + ticked(m.key) + where + " must be a boolean");
      if (m.value.as_bool()) style.modifiers.insert(modifier);
    }
    if (*token == ThemeToken::body) out.body_fg = style.fg;
    if (*token == ThemeToken::app_background) out.app_background_bg = style.bg;
    out.entries.emplace_back(*token, style);
  }
  return out;
}

}  // namespace

std::string ThemeRefError::message() const {
  switch (kind) {
    case Kind::SiblingKeys: return "`$ref` object must be exclusive but had sibling keys: " + detail;
    case Kind::RefNotString: return "`$ref` value must be a string";
    case Kind::NotFragmentPointer: return "`$ref` must be a same-file fragment pointer (`#/...`), got " + detail;
    case Kind::TargetNotFound: return "`$ref` target not found: " + detail;
    case Kind::MalformedPointer: return "malformed `$ref` pointer: " + detail;
    case Kind::Cycle: return "`$ref` cycle detected at: " + detail;
  }
  return detail;
}

std::expected<DocumentValue, ThemeRefError> resolve_refs(const DocumentValue& document) {
  std::vector<std::string> path;
  return resolve(document, document, path);
}

std::expected<ParsedThemeFile, ThemeValidationError> parse_theme_value(const DocumentValue& doc) {
  using Kind = ThemeValidationError::Kind;
  if (!doc.is_object()) return invalid(Kind::RootNotMap, "theme file root must be a map/object");
  const DocumentValue* version = doc.find("version");
  if (version == nullptr) return invalid(Kind::InvalidVersion, "invalid version: missing `version` key");
  if (!version->is_number()) return invalid(Kind::InvalidVersion, "invalid version: `version` must be an integer");
  if (version->kind() != DocumentKind::u64 || version->as_u64() != 1) {
    return invalid(Kind::InvalidVersion, "invalid version: `version` must be the integer `1`");
  }
  const DocumentValue* title = doc.find("title");
  if (title == nullptr) return invalid(Kind::InvalidTitle, "invalid title: missing `title` key");
  if (!title->is_string()) return invalid(Kind::InvalidTitle, "invalid title: `title` must be a string");
  for (const DocumentMember& m : doc.members()) {
    static constexpr std::array<std::string_view, 5> kKeys = {"version", "title", "dark", "light", "palette"};
    if (std::ranges::find(kKeys, m.key) == kKeys.end()) {
      return invalid(Kind::UnknownTopLevelKey, "unknown top-level key " + ticked(m.key));
    }
  }
  const DocumentValue* dark = doc.find("dark");
  const DocumentValue* light = doc.find("light");
  if (dark == nullptr) return invalid(Kind::MissingTopLevelKey, "missing required top-level key `dark`");
  if (light == nullptr) return invalid(Kind::MissingTopLevelKey, "missing required top-level key `light`");
  if (!dark->is_object()) return invalid(Kind::NotAMap, "`dark` must be a map/object");
  if (!light->is_object()) return invalid(Kind::NotAMap, "`light` must be a map/object");
  if (const DocumentValue* palette = doc.find("palette"); palette != nullptr && !palette->is_object()) {
    return invalid(Kind::NotAMap, "`palette` must be a map/object");
  }
  ParsedThemeFile out;
  out.title = title->as_string();
  auto dark_variant = OW_TRY(parse_variant(*dark, "dark", out.warnings));
  auto light_variant = OW_TRY(parse_variant(*light, "light", out.warnings));
  out.dark = std::move(dark_variant);
  out.light = std::move(light_variant);
  return out;
}

std::expected<ParsedThemeFile, std::vector<std::string>> parse_theme_yaml(std::string_view text) {
  const auto one = [](std::string message) { return std::unexpected(std::vector<std::string>{std::move(message)}); };
  const auto document = config::parse_yaml(text);
  if (!document) return one("YAML parse error: " + document.error().display());
  if (auto repeated = first_repeated_key(*document)) return one("YAML parse error: " + repeated->display());
  const auto resolved = resolve_refs(*document);
  if (!resolved) return one(resolved.error().message());
  auto parsed = parse_theme_value(*resolved);
  if (!parsed) return one(std::move(parsed.error().message));
  return std::move(*parsed);
}

std::vector<std::string> validate_fallback(const ParsedVariant& variant, std::string_view variant_name) {
  std::vector<std::string> messages;
  if (!variant.body_fg) messages.push_back(ticked(variant_name) + " variant must define `fg` on the `body` token");
  if (!variant.app_background_bg) {
    messages.push_back(ticked(variant_name) + " variant must define `bg` on the `app_background` token");
  }
  return messages;
}

std::expected<Theme, std::vector<std::string>> build_theme(const ParsedThemeFile& parsed, ThemeVariant variant,
                                                           ColorMode mode) {
  const ParsedVariant& source = variant == ThemeVariant::Dark ? parsed.dark : parsed.light;
  if (auto messages = validate_fallback(source, to_string(variant)); !messages.empty()) {
    return std::unexpected(std::move(messages));
  }
  Theme theme;
  for (const auto& [token, style] : source.entries) theme.styles[index_of(token)] = style;
  theme.base_fg = *source.body_fg;
  theme.base_bg = *source.app_background_bg;
  theme.variant = variant;
  theme.color_mode = mode;
  return theme;
}

std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) out += (out.empty() ? "" : "; ") + m;
  return out;
}

}  // namespace ow::tui_theme::loader
