#include "cli/tui/status_line/status_line.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text_space.hpp"
#include "cli/tui/state/app_state.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "tui_kit/text.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_theme/model_family.hpp"

namespace ow::cli::tui {

namespace {

namespace tk = ::ow::tui;
using config::TuiStatusLineKind;
using tui_theme::ThemeToken;

StatusSpan span(std::string text, ThemeToken token) { return {std::move(text), token}; }

StatusBlock labelled(std::string_view label, std::vector<StatusSpan> value, std::optional<HitTarget> target = {}) {
  StatusBlock b;
  b.spans.push_back(span(std::string(label), ThemeToken::status_bar_label));
  b.spans.push_back(span(" ", ThemeToken::muted));
  for (auto& s : value) b.spans.push_back(std::move(s));
  b.target = target;
  return b;
}

HitTarget segment_target(TuiStatusLineKind kind) {
  HitTarget t;
  t.kind = HitTargetKind::StatusSegment;
  t.first = static_cast<std::uint32_t>(kind);
  return t;
}

std::optional<StatusBlock> cwd_block(const AppState& s, const StatusLineContext& c) {
  const std::string& path = s.cwd ? *s.cwd : s.project_cwd;
  if (path.empty()) return std::nullopt;
  StatusBlock b;
  b.spans.push_back(span(tui_text::sanitize(status_directory_text(path, c.home)), ThemeToken::status_bar_monitor));
  if (s.cwd_stack_depth) b.spans.push_back(span(fmt::format(" ({})", *s.cwd_stack_depth), ThemeToken::status_bar_label));
  return b;
}

std::optional<StatusBlock> source_control_block(const AppState& s) {
  if (!s.source_control || !s.source_control->branch || s.source_control->label.empty()) return std::nullopt;
  const SourceControlSummary& sc = *s.source_control;
  std::string label = tui_text::sanitize(sc.label);
  if (!label.ends_with(':')) label += ':';
  const std::string branch = tui_text::sanitize(*sc.branch);
  std::vector<StatusSpan> value;
  if (sc.dirty.value_or(false)) {
    value.push_back(span(fmt::format("{}*", branch), ThemeToken::status_bar_dirty));
  } else {
    value.push_back(span(branch, ThemeToken::status_bar_monitor));
  }
  const std::uint32_t ahead = sc.ahead.value_or(0), behind = sc.behind.value_or(0);
  if (ahead != 0 || behind != 0) {
    std::string arrows;
    if (ahead != 0) arrows += fmt::format("↑{}", ahead);
    if (behind != 0) arrows += fmt::format("↓{}", behind);
    value.push_back(span(fmt::format(" {}", arrows), ThemeToken::status_bar_monitor));
  }
  return labelled(label, std::move(value));
}

StatusBlock facet_block(const AppState& s) {
  std::string name = tui_text::sanitize(base::trim_ascii(s.active_facet.value_or(""), base::kLineSpace));
  if (name.empty()) name = "default";
  std::vector<StatusSpan> value;
  if (s.adventurous_handoff_active) {
    value.push_back(span(fmt::format("‼{}‼", name), ThemeToken::error));
  } else {
    value.push_back(StatusSpan{std::move(name), std::nullopt});
  }
  return labelled("facet:", std::move(value), segment_target(TuiStatusLineKind::facet));
}

StatusBlock model_block(const AppState& s) {
  const std::string_view id = base::trim_ascii(s.active_model, base::kLineSpace);
  std::string name = id.empty() ? std::string("unknown") : tui_text::sanitize(id);
  std::vector<StatusSpan> value;
  value.push_back(span(std::move(name), tui_theme::family_token_for_model(id.empty() ? std::nullopt
                                                                                      : std::optional(id))));
  if (s.model_options && !s.model_options->nondefault_explicit.map.is_empty()) {
    value.push_back(span("[…]", ThemeToken::status_bar_label));
  }
  return labelled("model:", std::move(value), segment_target(TuiStatusLineKind::model));
}

StatusBlock permissions_block(const AppState& s) {
  static constexpr std::pair<std::string_view, ThemeToken> kModes[] = {
      {"standard", ThemeToken::status_bar_facet},
      {"bypass", ThemeToken::error},
      {"bypass+", ThemeToken::status_bar_monitor_bypass_plus},
      {"autonomous", ThemeToken::family_ollama},
  };
  const auto& [word, token] = kModes[std::min<std::size_t>(s.permission_monitor.v.index(), 3)];
  return labelled("perms:", {span(std::string(word), token)}, segment_target(TuiStatusLineKind::permissions));
}

StatusBlock context_block(const AppState& s) {
  std::string text;
  using Occ = core::NativeOccupancyStateV1;
  if (s.native_context && std::holds_alternative<Occ::NeedsPortableConversion>(s.native_context->occupancy.value)) {
    text = "context: converting (native)";
  } else if (s.native_context && std::holds_alternative<Occ::Unmeasured>(s.native_context->occupancy.value)) {
    text = "context: unmeasured (native)";
  } else if (!s.context_usage) {
    text = "context: n/a";
  } else {
    const auto permille = context_remaining_permille(*s.context_usage);
    text = fmt::format("{}{}% context left", s.context_usage->source == core::UsageSource::estimated ? "~" : "",
                       permille ? *permille / 10 : 100);
  }
  StatusBlock b;
  b.spans.push_back(span(std::move(text), ThemeToken::dim));
  return b;
}

std::uint16_t saturate16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); }

// A lone block wider than the row: its spans kept while they fit, the first that does not cut.
StatusBlock shorten(StatusBlock block, std::uint16_t available) {
  std::size_t budget = available < 3 ? available : available - 2;
  bool cut = false;
  for (StatusSpan& s : block.spans) {
    if (cut) {
      s.text.clear();
      continue;
    }
    const std::size_t w = tk::str_width(s.text);
    if (w <= budget) {
      budget -= w;
      continue;
    }
    s.text = truncate_with_ellipsis(s.text, budget);
    cut = true;
  }
  return block;
}

tk::Style padded_style(const tui_theme::Theme& theme, tk::Style style) {
  if (const auto bg = theme.resolve(ThemeToken::status_bar_block).bg) style.bg = *bg;
  return style;
}

tk::Style facet_style(const AppState&, const tui_theme::Theme& theme) {
  // No facet colour registry reaches the interface yet, so every facet falls back to the chrome role.
  return theme.to_style(ThemeToken::facet_chrome);
}

std::string disconnected_text(const StatusLineContext& c) {
  const std::string label = c.keyboard ? config::first_key_label_for_command("detach-session", *c.keyboard, "Ctrl+D")
                                        : std::string("Ctrl+D");
  return fmt::format(fmt::runtime(kDisconnectedNotice), label);
}

ThemeToken flash_token(FlashLevel level) {
  switch (static_cast<std::uint8_t>(level)) {
    case 0: return ThemeToken::info;
    case 1: return ThemeToken::success;
    case 2: return ThemeToken::warning;
    default: return ThemeToken::error;
  }
}

void draw_single(tk::Rect area, tk::Buffer& buffer, std::string text, tk::Style style) {
  tk::Paragraph p;
  p.text.lines.push_back(tk::Line{{tk::Span{std::move(text), style}}, {}, std::nullopt});
  p.render(area, buffer);
}

}  // namespace

StatusLineModules status_line_modules(const std::vector<config::TuiStatusLineItem>& items) {
  StatusLineModules out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.kind);
  return out;
}

std::size_t StatusBlock::width() const {
  std::size_t w = 2;
  for (const auto& s : spans) w += tk::str_width(s.text);
  return w;
}

std::size_t status_blocks_width(const std::vector<StatusBlock>& blocks) {
  if (blocks.empty()) return 0;
  std::size_t w = blocks.size() - 1;
  for (const auto& b : blocks) w += b.width();
  return w;
}

std::string status_directory_text(std::string_view path, const std::optional<std::string>& home) {
  std::string text(path);
  if (home && !home->empty()) {
    const std::string_view h = std::string_view(*home).substr(0, home->ends_with('/') && home->size() > 1
                                                                      ? home->size() - 1
                                                                      : home->size());
    // A boundary is required: HOME /home/al does not shorten /home/alice.
    if (path == h) {
      text = "~";
    } else if (path.starts_with(h) && path.size() > h.size() && path[h.size()] == '/') {
      text = fmt::format("~{}", path.substr(h.size()));
    }
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = text.find('/', start);
    parts.push_back(std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() <= 3) return text;
  const std::string_view prefix = text.starts_with("~/") ? "~/..." : (text.starts_with('/') ? "/..." : "...");
  return fmt::format("{}/{}/{}", prefix, parts[parts.size() - 2], parts.back());
}

std::vector<StatusBlock> build_status_segments(const AppState& state, const StatusLineContext& context) {
  std::vector<StatusBlock> out;
  if (state.navigation_active && state.navigation_selected) {
    out.push_back(StatusBlock{{span("NAV", ThemeToken::status_bar_monitor)}, std::nullopt});
  }
  if (!context.modules) return out;
  for (const TuiStatusLineKind kind : *context.modules) {
    std::optional<StatusBlock> b;
    switch (kind) {
      case TuiStatusLineKind::cwd: b = cwd_block(state, context); break;
      case TuiStatusLineKind::source_control: b = source_control_block(state); break;
      case TuiStatusLineKind::facet: b = facet_block(state); break;
      case TuiStatusLineKind::model: b = model_block(state); break;
      case TuiStatusLineKind::permissions: b = permissions_block(state); break;
      case TuiStatusLineKind::context_usage: b = context_block(state); break;
    }
    if (b) out.push_back(std::move(*b));
  }
  return out;
}

std::vector<StatusBlock> fit_status_segments(std::vector<StatusBlock> segments, std::uint16_t width,
                                             std::uint64_t rotation) {
  if (width == 0) return {};
  if (status_blocks_width(segments) <= width) return segments;
  std::vector<std::vector<StatusBlock>> pages;
  std::vector<StatusBlock> page;
  for (StatusBlock& b : segments) {
    if (b.width() > width) {
      if (!page.empty()) pages.push_back(std::exchange(page, {}));
      pages.push_back({shorten(std::move(b), width)});
      continue;
    }
    page.push_back(b);
    if (status_blocks_width(page) <= width) continue;
    page.pop_back();
    pages.push_back(std::exchange(page, {}));
    page.push_back(std::move(b));
  }
  if (!page.empty()) pages.push_back(std::move(page));
  if (pages.empty()) return {};
  return std::move(pages[rotation % pages.size()]);
}

void render_status_line(const StatusLineContext& context, tk::Rect area, tk::Buffer& buffer, const AppState& state,
                        const tui_theme::Theme& theme) {
  if (area.is_empty()) return;
  if (state.status_flash) {
    draw_single(area, buffer, tui_text::sanitize(state.status_flash->text),
                theme.to_style(flash_token(state.status_flash->level)));
    return;
  }
  if (state.daemon_disconnected) {
    draw_single(area, buffer, disconnected_text(context), theme.to_style(ThemeToken::error));
    return;
  }
  if (state.theme_notice) {
    draw_single(area, buffer, tui_text::sanitize(*state.theme_notice), theme.to_style(ThemeToken::dim));
    return;
  }
  const auto blocks =
      fit_status_segments(build_status_segments(state, context), area.width, state.status_line_cycle_index);
  tk::Line line;
  const tk::Style pad = padded_style(theme, theme.to_style(ThemeToken::muted));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) line.spans.push_back(tk::Span{" ", theme.to_style(ThemeToken::muted)});
    line.spans.push_back(tk::Span{" ", pad});
    for (const StatusSpan& s : blocks[i].spans) {
      const tk::Style style = s.token ? theme.to_style(*s.token) : facet_style(state, theme);
      line.spans.push_back(tk::Span{s.text, padded_style(theme, style)});
    }
    line.spans.push_back(tk::Span{" ", pad});
  }
  tk::Paragraph p;
  p.text.lines.push_back(std::move(line));
  p.render(area, buffer);
}

void record_status_regions(const StatusLineContext& context, tk::Rect area, AppState& state) {
  if (area.is_empty() || state.status_flash || state.daemon_disconnected) return;
  const auto blocks =
      fit_status_segments(build_status_segments(state, context), area.width, state.status_line_cycle_index);
  std::uint32_t x = area.x;
  for (const StatusBlock& b : blocks) {
    const std::uint32_t w = static_cast<std::uint32_t>(std::min<std::size_t>(b.width(), 65535));
    if (b.target && x < area.right()) {
      const std::uint16_t width = saturate16(std::min<std::uint32_t>(w, area.right() - x));
      state.viewport.hit_map.push_region(tk::Rect{static_cast<std::uint16_t>(x), area.y, width, 1}, *b.target);
    }
    x += w + 1;
  }
}

std::optional<std::uint32_t> context_remaining_permille(const core::ContextUsageSnapshot& usage) {
  const std::uint64_t w = usage.effective_limit_tokens.value_or(usage.limit_tokens);
  if (w == 0) return std::nullopt;
  std::uint64_t u = usage.used_tokens;
  if (!usage.usage_includes_fixed_overhead) u += usage.fixed_overhead_tokens.value_or(0);
  if (u == 0) return 1000;
  const std::uint64_t left = std::min(w - 1, w > u ? w - u : 0);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(left * 1000 / w, 1000));
}

std::string format_context_remaining(const core::ContextUsageSnapshot& usage) {
  const char* prefix = usage.source == core::UsageSource::estimated ? "~" : "";
  const auto permille = context_remaining_permille(usage);
  if (!permille) return fmt::format("{}n/a", prefix);
  return fmt::format("{}{}.{}%", prefix, *permille / 10, *permille % 10);
}

std::uint32_t context_tokens_left(const core::ContextUsageSnapshot& usage) {
  const std::uint32_t w = usage.effective_limit_tokens.value_or(usage.limit_tokens);
  return w > usage.used_tokens ? w - usage.used_tokens : 0;
}

}  // namespace ow::cli::tui
