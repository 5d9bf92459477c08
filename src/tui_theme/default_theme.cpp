#include "tui_theme/default_theme.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include "color/facet_color.hpp"
#include "config/document/readers.hpp"
#include "tui_theme/catalog.hpp"
#include "tui_theme/hsv.hpp"

namespace ow::tui_theme {
namespace {

// Reads the built-in theme file only: it follows the theme-file format but stops at the first
// thing it does not expect, with a short reason, since the text is ours and tests pin it.
using config::DocumentKind;
using config::DocumentValue;
template <class T>
using Read = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string why) { return std::unexpected(std::move(why)); }

// JSON Pointer evaluation (RFC 6901) of `pointer` ("/a/b") in `root`.
const DocumentValue* lookup(const DocumentValue& root, std::string_view pointer) {
  const DocumentValue* at = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);   // the "/"
    const std::size_t end = std::min(pointer.find('/'), pointer.size());
    std::string key;
    for (std::size_t i = 0; i < end; ++i) {
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        key += pointer[++i] == '0' ? '~' : '/';
      } else {
        key += pointer[i];
      }
    }
    pointer.remove_prefix(end);
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The document with every {$ref: "#/..."} replaced by the value it points to.
Read<DocumentValue> resolve_refs(const DocumentValue& root, const DocumentValue& v, std::vector<std::string>& path) {
  if (v.is_array()) {
    std::vector<DocumentValue> items;
    for (const DocumentValue& item : v.items()) {
      auto resolved = resolve_refs(root, item, path);
      if (!resolved) return resolved;
      items.push_back(std::move(*resolved));
    }
    return DocumentValue::array(std::move(items));
  }
  if (!v.is_object()) return v;
  const DocumentValue* ref = v.find("$ref");
  if (ref == nullptr) {
    std::vector<config::DocumentMember> members;
    for (const config::DocumentMember& m : v.members()) {
      auto resolved = resolve_refs(root, m.value, path);
      if (!resolved) return resolved;
      members.push_back({m.key, std::move(*resolved), m.key_pos});
    }
    return DocumentValue::object(std::move(members));
  }
  if (v.members().size() != 1 || !ref->is_string() || !ref->as_string().starts_with("#/")) {
    return fail("`$ref` must be the only key and a string \"#/...\"");
  }
  const std::string& text = ref->as_string();
  if (std::ranges::find(path, text) != path.end()) return fail("`$ref` cycle detected at: " + text);
  const DocumentValue* target = lookup(root, std::string_view(text).substr(1));
  if (target == nullptr || target->is_null()) return fail("`$ref` target not found: " + text);
  path.push_back(text);
  auto resolved = resolve_refs(root, *target, path);
  path.pop_back();
  return resolved;
}

Read<tui::Color> read_color(const DocumentValue& v) {
  if (!v.is_object() || v.members().size() != 1) return fail("a colour must be an object with one key");
  const config::DocumentMember& m = v.members().front();
  const DocumentValue& value = m.value;
  const bool triple = value.is_array() && value.items().size() == 3 &&
                      std::ranges::all_of(value.items(), [](const DocumentValue& x) { return x.is_number(); });
  if (m.key == "hsv" && triple) {
    const auto clamp = [](double x, double hi) { return std::isnan(x) ? 0.0 : std::clamp(x, 0.0, hi); };
    const auto rgb = hsv_to_rgb(clamp(value.items()[0].as_f64(), 360) / 360, clamp(value.items()[1].as_f64(), 1),
                                clamp(value.items()[2].as_f64(), 1));
    return tui::Color::rgb(rgb[0], rgb[1], rgb[2]);
  }
  if (m.key == "rgb" && value.is_string()) {
    auto parsed = color::FacetColor::from_hex(value.as_string());
    if (!parsed || value.as_string().size() != 7) return fail("`rgb` must be \"#RRGGBB\"");
    return tui::Color::rgb(parsed->red, parsed->green, parsed->blue);
  }
  if (m.key == "rgb" && triple) {
    const bool fractions = std::ranges::any_of(value.items(), [](const DocumentValue& x) {
      return x.kind() == DocumentKind::f64;
    });
    std::array<std::uint8_t, 3> c{};
    for (std::size_t i = 0; i < 3; ++i) {
      const DocumentValue& x = value.items()[i];
      if (fractions) {
        c[i] = unit_to_channel(x.as_f64());
      } else {
        c[i] = x.kind() == DocumentKind::i64 ? 0 : static_cast<std::uint8_t>(std::min<std::uint64_t>(x.as_u64(), 255));
      }
    }
    return tui::Color::rgb(c[0], c[1], c[2]);
  }
  return fail("a colour must be {hsv: [h, s, v]} or {rgb: ...}");
}

Read<TokenStyle> read_style(const DocumentValue& v) {
  if (!v.is_object()) return fail("not a map");
  TokenStyle style;
  for (const config::DocumentMember& m : v.members()) {
    if (m.key == "fg" || m.key == "bg") {
      auto c = read_color(m.value);
      if (!c) return fail("`" + m.key + "`: " + c.error());
      (m.key == "fg" ? style.fg : style.bg) = *c;
      continue;
    }
    const tui::Modifier modifier = m.key == "b"   ? tui::Modifier::kBold
                                   : m.key == "i" ? tui::Modifier::kItalic
                                   : m.key == "u" ? tui::Modifier::kUnderlined
                                   : m.key == "s" ? tui::Modifier::kCrossedOut
                                                  : tui::Modifier();
    if (modifier.empty()) return fail("unknown key `" + m.key + "`");
    if (!m.value.is_bool()) return fail("modifier `" + m.key + "` must be a boolean");
    if (m.value.as_bool()) style.modifiers.insert(modifier);
  }
  return style;
}

Read<Theme> read_variant(const DocumentValue& doc, ThemeVariant variant) {
  const std::string name(to_string(variant));
  const DocumentValue* styles = doc.find(name);
  if (styles == nullptr || !styles->is_object()) return fail("`" + name + "` must be a map/object");
  Theme theme;
  theme.variant = variant;
  std::optional<tui::Color> body_fg;
  std::optional<tui::Color> app_bg;
  for (const config::DocumentMember& m : styles->members()) {
    const std::optional<ThemeToken> token = catalog::token_from_name(m.key);
    if (!token) return fail("unknown token name `" + m.key + "` in `" + name + "` variant");
    auto style = read_style(m.value);
    if (!style) return fail("token `" + m.key + "` under `" + name + "`: " + style.error());
    theme.styles[index_of(*token)] = *style;
    if (*token == ThemeToken::body) body_fg = style->fg;
    if (*token == ThemeToken::app_background) app_bg = style->bg;
  }
  if (!body_fg) return fail("`" + name + "` variant must define `fg` on the `body` token");
  if (!app_bg) return fail("`" + name + "` variant must define `bg` on the `app_background` token");
  theme.base_fg = *body_fg;
  theme.base_bg = *app_bg;
  return theme;
}

// Index 0 light, 1 dark, as ThemeVariant numbers them.
std::array<Theme, 2> read_builtin() {
  const auto parsed = config::parse_yaml(default_theme_yaml());
  if (!parsed) throw std::logic_error("built-in default theme YAML must parse: " + parsed.error().display());
  std::vector<std::string> path;
  auto doc = resolve_refs(*parsed, *parsed, path);
  if (!doc) throw std::logic_error("built-in default theme YAML must parse: " + doc.error());
  const DocumentValue* version = doc->find("version");
  const DocumentValue* title = doc->find("title");
  if (version == nullptr || version->kind() != DocumentKind::u64 || version->as_u64() != 1 || title == nullptr ||
      !title->is_string()) {
    throw std::logic_error("built-in default theme YAML must parse: `version` 1 and a `title` string are required");
  }
  std::array<Theme, 2> themes;
  for (const ThemeVariant variant : {ThemeVariant::Light, ThemeVariant::Dark}) {
    auto theme = read_variant(*doc, variant);
    if (!theme) throw std::logic_error("built-in default theme YAML must validate: " + theme.error());
    themes[static_cast<std::size_t>(variant)] = *theme;
  }
  return themes;
}

}  // namespace

Theme default_theme(ThemeVariant variant, ColorMode mode) {
  static const std::array<Theme, 2> themes = read_builtin();
  Theme theme = themes[static_cast<std::size_t>(variant)];
  theme.color_mode = mode;
  return theme;
}

}  // namespace ow::tui_theme
