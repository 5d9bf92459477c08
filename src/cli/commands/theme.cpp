#include "cli/commands/theme.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/utf8.hpp"
#include "cli/tui/theme/production_backend.hpp"
#include "config/loader/environment.hpp"
#include "daemon/vfs/vfs.hpp"
#include "tui_theme/catalog.hpp"
#include "tui_theme/default_theme.hpp"
#include "tui_theme/loader/loader.hpp"

namespace ow::cli::commands::theme {

OW_RL_DEFINE(TokenStyleJson,
  record<TokenStyleJson>("TokenStyleJson",
    field<&TokenStyleJson::fg>("fg", null_when_absent),
    field<&TokenStyleJson::bg>("bg", null_when_absent),
    field<&TokenStyleJson::modifiers>("modifiers")))

OW_RL_DEFINE(TokenCatalogEntry,
  record<TokenCatalogEntry>("TokenCatalogEntry",
    field<&TokenCatalogEntry::name>("name"),
    field<&TokenCatalogEntry::category>("category"),
    field<&TokenCatalogEntry::description>("description"),
    field<&TokenCatalogEntry::required>("required"),
    field<&TokenCatalogEntry::usage_notes>("usage_notes", null_when_absent),
    field<&TokenCatalogEntry::dark_style>("dark_style"),
    field<&TokenCatalogEntry::light_style>("light_style")))

OW_RL_DEFINE(ThemeListJsonEntry,
  record<ThemeListJsonEntry>("ThemeListJsonEntry",
    field<&ThemeListJsonEntry::identity>("identity"),
    field<&ThemeListJsonEntry::source>("source"),
    field<&ThemeListJsonEntry::location>("location"),
    field<&ThemeListJsonEntry::title>("title", null_when_absent),
    field<&ThemeListJsonEntry::valid>("valid"),
    field<&ThemeListJsonEntry::errors>("errors"),
    field<&ThemeListJsonEntry::warnings>("warnings")))

namespace {

using tui_theme::ThemeToken;
using tui_theme::ThemeVariant;
using tui_theme::loader::DiscoveredTheme;

constexpr std::string_view kNone = "—";
constexpr std::string_view kDefaultTarget = "ostrawind://themes/default.yaml";

// Display width of a column cell: the tables hold "✓", "✗" and "—", one column each.
std::size_t width_of(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(std::string_view text, std::size_t width, bool right = false) {
  const std::size_t w = width_of(text);
  const std::string fill(w < width ? width - w : 0, ' ');
  return right ? fill + std::string(text) : std::string(text) + fill;
}

std::uint8_t channel(std::string_view part) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size() || value > 255) return 0;
  return static_cast<std::uint8_t>(value);
}

// Output is written as it is made; a closed standard output ends the command quietly.
class Out {
 public:
  explicit Out(const ThemeEnv& env) : env_(env) {}
  void line(std::string_view text) {
    if (!ok_) return;
    ok_ = env_.write(std::string(text) + "\n");
  }
  CommandOutcome finish(CommandOutcome outcome) const {
    if (!ok_) return report("failed to write to standard output");
    return outcome;
  }

 private:
  const ThemeEnv& env_;
  bool ok_ = true;
};

std::vector<DiscoveredTheme> discover(const ThemeEnv& env) {
  return tui_theme::loader::discover_all_themes(*env.backend, env.config_dir);
}

CommandOutcome run_list(const ThemeListArgs& args, const ThemeEnv& env) {
  Out out(env);
  const std::vector<DiscoveredTheme> themes = discover(env);
  if (args.format == ThemeOutputFormat::json) {
    std::vector<ThemeListJsonEntry> entries;
    for (const DiscoveredTheme& t : themes) {
      entries.push_back({t.identity, std::string(to_string(t.source)), t.identity, t.title, t.valid, t.errors,
                         t.warnings});
    }
    out.line(rl::to_json_pretty(entries));
    return out.finish({});
  }
  if (themes.empty()) {
    out.line("No themes found.");
    return out.finish({});
  }
  std::size_t name_w = 4;
  std::size_t source_w = 6;
  for (const DiscoveredTheme& t : themes) {
    name_w = std::max(name_w, width_of(t.identity));
    source_w = std::max(source_w, to_string(t.source).size());
  }
  out.line(padded("NAME", name_w) + "  " + padded("SOURCE", source_w) + "  " + padded("VALID", 5) + "  TITLE");
  for (const DiscoveredTheme& t : themes) {
    const std::string title = t.title ? *t.title : t.valid ? std::string(kNone) : "(parse error)";
    out.line(padded(t.identity, name_w) + "  " + padded(to_string(t.source), source_w) + "  " +
             padded(t.valid ? "✓" : "✗", 5) + "  " + title);
  }
  return out.finish({});
}

CommandOutcome run_tokens(const ThemeTokensArgs& args, const ThemeEnv& env) {
  Out out(env);
  const tui_theme::Theme dark = tui_theme::default_theme(ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  const tui_theme::Theme light = tui_theme::default_theme(ThemeVariant::Light, tui_theme::ColorMode::TrueColor);
  std::vector<TokenCatalogEntry> entries;
  for (std::size_t i = 0; i < tui_theme::kTokenCount; ++i) {
    entries.push_back(catalog_entry_for_token(static_cast<ThemeToken>(i), dark.styles[i], light.styles[i]));
  }
  if (args.format == ThemeOutputFormat::json) {
    out.line(rl::to_json_pretty(entries));
    return out.finish({});
  }
  std::size_t w[7] = {4, 8, 3, 7, 7, 8, 8};
  std::vector<std::array<std::string, 7>> rows;
  for (const TokenCatalogEntry& e : entries) {
    rows.push_back({e.name, e.category, e.required ? "yes" : "no", style_fg_text(e.dark_style),
                    style_bg_text(e.dark_style), style_fg_text(e.light_style), style_bg_text(e.light_style)});
  }
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < 7; ++c) {
      if (c != 2) w[c] = std::max(w[c], width_of(row[c]));
    }
  }
  const auto line = [&](const std::array<std::string, 7>& cells) {
    std::string text;
    for (std::size_t c = 0; c < 7; ++c) text += (c ? "  " : "") + padded(cells[c], w[c], c == 2);
    out.line(text);
  };
  line({"NAME", "CATEGORY", "REQ", "DARK FG", "DARK BG", "LIGHT FG", "LIGHT BG"});
  for (const auto& row : rows) line(row);
  return out.finish({});
}

CommandOutcome run_validate_all(const ThemeEnv& env) {
  Out out(env);
  const std::vector<DiscoveredTheme> themes = discover(env);
  if (themes.empty()) {
    out.line("No themes found.");
    return out.finish({});
  }
  bool any_invalid = false;
  for (const DiscoveredTheme& t : themes) {
    out.line(t.identity + " [" + std::string(to_string(t.source)) + "]");
    out.line("  Location: " + t.identity);
    out.line(t.valid ? "  Status: ✓ valid" : "  Status: ✗ invalid");
    for (const std::string& e : t.errors) out.line("  Error: " + e);
    for (const std::string& w : t.warnings) out.line("  Warning: " + w);
    any_invalid = any_invalid || !t.valid;
  }
  if (any_invalid) return out.finish(report("one or more discovered themes have hard errors"));
  return out.finish({});
}

std::expected<std::string, std::string> read_target(const std::string& target) {
  if (target.starts_with(daemon::vfs::kScheme)) {
    auto text = daemon::vfs::read_uri(target);
    if (!text) return std::unexpected(text.error().display());
    return std::move(*text);
  }
  std::ifstream in(target, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(target, ec)) {
    const int code = errno;
    const std::string why = std::filesystem::is_directory(target, ec) ? "Is a directory" : std::strerror(code ? code : ENOENT);
    return std::unexpected("failed to read theme file '" + target + "': " + why);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

CommandOutcome run_validate(const ThemeValidateArgs& args, const ThemeEnv& env) {
  if (args.all) return run_validate_all(env);
  Out out(env);
  const std::string target = args.path.value_or(std::string(kDefaultTarget));
  auto text = read_target(target);
  if (!text) return report(text.error());
  out.line("Validating: " + target);
  const auto parsed = tui_theme::loader::parse_theme_yaml(*text);
  if (!parsed) {
    for (const std::string& e : parsed.error()) out.line("  ✗ " + e);
    return out.finish(report("theme file '" + target + "' has " + std::to_string(parsed.error().size()) +
                             " hard error(s)"));
  }
  std::vector<std::string> build_errors;
  for (const ThemeVariant variant : {ThemeVariant::Dark, ThemeVariant::Light}) {
    auto built = tui_theme::loader::build_theme(*parsed, variant, tui_theme::ColorMode::TrueColor);
    if (built) continue;
    for (const std::string& e : built.error()) build_errors.push_back(std::string(to_string(variant)) + ": " + e);
  }
  if (!build_errors.empty()) {
    for (const std::string& e : build_errors) out.line("  ✗ " + e);
    return out.finish(report("theme file '" + target + "' has " + std::to_string(build_errors.size()) +
                             " build error(s)"));
  }
  for (const std::string& w : parsed->warnings) out.line("  ⚠ " + w);
  out.line("  ✓ Valid");
  return out.finish({});
}

}  // namespace

std::optional<std::string> color_text(const std::optional<::ow::tui::Color>& color) {
  if (!color) return std::nullopt;
  std::string name = ::ow::tui::to_string(*color);
  if (name.starts_with("Rgb(") && name.ends_with(")")) {
    const std::string_view inside = std::string_view(name).substr(4, name.size() - 5);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = inside.find(", ", start);
      parts.push_back(inside.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 2;
    }
    if (parts.size() == 3) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex = "#";
      for (std::string_view part : parts) {
        const std::uint8_t v = channel(part);
        hex += kHex[v >> 4];
        hex += kHex[v & 0xf];
      }
      return hex;
    }
  }
  return name;
}

TokenStyleJson style_json(const tui_theme::TokenStyle& style) {
  TokenStyleJson out{color_text(style.fg), color_text(style.bg), {}};
  const std::pair<::ow::tui::Modifier, std::string_view> kModifiers[] = {
      {::ow::tui::Modifier::kBold, "bold"},
      {::ow::tui::Modifier::kItalic, "italic"},
      {::ow::tui::Modifier::kUnderlined, "underlined"},
      {::ow::tui::Modifier::kCrossedOut, "crossed_out"},
  };
  for (const auto& [modifier, name] : kModifiers) {
    if (style.modifiers.contains(modifier)) out.modifiers.emplace_back(name);
  }
  return out;
}

TokenCatalogEntry catalog_entry_for_token(ThemeToken token, const tui_theme::TokenStyle& dark,
                                          const tui_theme::TokenStyle& light) {
  const auto& meta = tui_theme::catalog::metadata_for(token);
  TokenCatalogEntry out;
  out.name = meta.name;
  out.category = tui_theme::catalog::category_label(meta.category);
  out.description = meta.description;
  out.required = meta.required;
  if (meta.usage_notes) out.usage_notes = std::string(*meta.usage_notes);
  out.dark_style = style_json(dark);
  out.light_style = style_json(light);
  return out;
}

std::string style_fg_text(const TokenStyleJson& style) { return style.fg.value_or(std::string(kNone)); }
std::string style_bg_text(const TokenStyleJson& style) { return style.bg.value_or(std::string(kNone)); }

CommandOutcome run(const ThemeArgs& args, const ThemeEnv& env) {
  return std::visit(
      [&](const auto& command) -> CommandOutcome {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, ThemeListArgs>) {
          return run_list(command, env);
        } else if constexpr (std::is_same_v<T, ThemeTokensArgs>) {
          return run_tokens(command, env);
        } else {
          return run_validate(command, env);
        }
      },
      args.command);
}

CommandOutcome run(const ThemeArgs& args) {
  const tui::theme::ProductionThemeBackend backend{};
  const ThemeEnv env{&backend, config::user_config_dir(),
                     [](std::string_view text) { return write_all(STDOUT_FILENO, text); }};
  return run(args, env);
}

}  // namespace ow::cli::commands::theme
