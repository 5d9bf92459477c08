#include "tui_text/markdown/renderer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_text/color_chip.hpp"
#include "tui_text/markdown/md_events.hpp"
#include "tui_text/markdown/preprocess.hpp"
#include "tui_text/markdown/render_state.hpp"
#include "tui_text/math_unicode/math_unicode.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::tui_text {

namespace {

constexpr std::string_view kSwatch = "\xE2\x96\xA0";  // U+25A0
constexpr std::string_view kRuleChar = "\xE2\x94\x80";  // U+2500
constexpr std::size_t kRuleLength = 40;

std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool has_visible_char(const tui::Line& line) {
  for (const tui::Span& span : line.spans) {
    if (!base::trim_unicode_whitespace(span.content).empty()) return true;
  }
  return false;
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

tui::Style swatch_style(const MarkdownStyles& styles, const ColorChip& chip) {
  return styles.chip ? styles.chip(chip.rgb[0], chip.rgb[1], chip.rgb[2]) : tui::Style{};
}

}  // namespace

std::size_t count_markdown_lines(std::string_view text, std::size_t limit) noexcept {
  std::size_t lines = 0;
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  while (p < end && lines <= limit) {
    const void* feed = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    ++lines;
    if (feed == nullptr) break;
    p = static_cast<const char*>(feed) + 1;
  }
  return lines;
}

MarkdownOutput render_plain_lines(std::string_view text, const tui::Style& style) {
  MarkdownOutput out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    tui::Line line;
    line.spans.push_back({sanitize(text.substr(start, end - start)), style});
    out.append_line(std::move(line));
    start = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  return out;
}

MarkdownOutput render_markdown_styled(std::string_view text, const MarkdownStyles& styles,
                                      std::optional<std::size_t> width, bool math) {
  if (text.size() > kMarkdownMaxBytes || count_markdown_lines(text, kMarkdownMaxLines) > kMarkdownMaxLines) {
    return render_plain_lines(text, styles.body);
  }
  std::string lossy;
  if (!base::is_valid_utf8(text)) {
    lossy = base::utf8_lossy(text);
    text = lossy;
  }
  const Rewritten delimited = math ? normalize_math_delimiters(text) : preserve_math_delimiters(text);
  const Rewritten linked = wrap_bare_urls_for_autolinking(delimited.view());
  const std::vector<MdEvent> events = parse_markdown_events(linked.view());
  return render_markdown_events(events, styles, width, math);
}

MarkdownOutput render_markdown_events(std::span<const MdEvent> events, const MarkdownStyles& styles,
                                      std::optional<std::size_t> width, bool math) {
  MarkdownRenderState state(styles, width, math);
  for (const MdEvent& event : events) state.handle(event);
  return state.finish();
}

// ---- the line being built ----

void MarkdownRenderState::push_span(std::string content, const tui::Style& style) {
  if (content.empty()) return;
  std::size_t& chars = target_chars();
  chars = saturating_add(chars, count_chars(content));
  target_spans().push_back({std::move(content), style});
}

void MarkdownRenderState::flush_line() {
  if (current_spans_.empty()) return;
  tui::Line line;
  if (quote_depth_ > 0) {
    line.spans.reserve(current_spans_.size() + 1);
    line.spans.push_back({repeated("> ", quote_depth_), styles_.muted});
    const std::size_t shift = quote_depth_ > std::numeric_limits<std::size_t>::max() / 2
                                  ? std::numeric_limits<std::size_t>::max()
                                  : 2 * quote_depth_;
    for (LinkMark& mark : current_marks_) {
      mark.start = saturating_add(mark.start, shift);
      mark.end = saturating_add(mark.end, shift);
    }
    for (tui::Span& span : current_spans_) line.spans.push_back(std::move(span));
  } else {
    line.spans = std::move(current_spans_);
  }
  lines_.push_back(std::move(line));
  marks_.push_back(std::move(current_marks_));
  current_spans_.clear();
  current_marks_.clear();
  current_chars_ = 0;
}

void MarkdownRenderState::ensure_blank_line() {
  if (!lines_.empty() && has_visible_char(lines_.back())) append_output_line({});
}

void MarkdownRenderState::append_output_line(tui::Line line) {
  lines_.push_back(std::move(line));
  marks_.emplace_back();
}

tui::Style MarkdownRenderState::with_modifiers(tui::Style style) const {
  style.add_modifier = style.add_modifier | modifiers_;
  return style;
}

tui::Style MarkdownRenderState::context_style() const {
  if (in_cell_) return with_modifiers(in_head_ ? styles_.accent : styles_.body);
  if (heading_level_ > 0) return with_modifiers(styles_.accent);
  if (quote_depth_ > 0) return with_modifiers(styles_.muted);
  return with_modifiers(styles_.body);
}

void MarkdownRenderState::update_modifiers() {
  modifiers_ = {};
  if (strong_depth_ > 0) modifiers_.insert(tui::Modifier::kBold);
  if (emphasis_depth_ > 0) modifiers_.insert(tui::Modifier::kItalic);
  if (strike_depth_ > 0) modifiers_.insert(tui::Modifier::kCrossedOut);
}

void MarkdownRenderState::push_text(std::string_view raw) {
  std::string safe = sanitize(raw);
  const tui::Style style = context_style();
  if (link_url_) {
    push_span(std::move(safe), style);  // link text stays one span per text event
  } else {
    push_with_swatches(std::move(safe), style);
  }
}

void MarkdownRenderState::push_with_swatches(std::string safe, const tui::Style& style) {
  const std::vector<ColorChip> chips = find_color_chips(safe);
  if (chips.empty()) {
    push_span(std::move(safe), style);
    return;
  }
  const std::string_view text = safe;
  std::size_t cursor = 0;
  for (const ColorChip& chip : chips) {
    push_span(std::string(text.substr(cursor, chip.start - cursor)), style);
    push_span(std::string(kSwatch), swatch_style(styles_, chip));
    push_span(std::string(text.substr(chip.start, chip.end - chip.start)), style);
    cursor = chip.end;
  }
  push_span(std::string(text.substr(cursor)), style);
}

// ---- events ----

void MarkdownRenderState::handle(const MdEvent& event) {
  switch (event.kind) {
    case MdEventKind::Start:
      start(event);
      return;
    case MdEventKind::End:
      end(event);
      return;
    case MdEventKind::Text:
      if (image_depth_ > 0) {
        alt_text_.append(event.text);
      } else if (code_block_) {
        code_block_->code.append(event.text);
      } else {
        push_text(event.text);
      }
      return;
    case MdEventKind::Code:
      inline_code(event.text);
      return;
    case MdEventKind::InlineMath:
    case MdEventKind::DisplayMath:
      math_event(event.text, event.kind == MdEventKind::DisplayMath);
      return;
    case MdEventKind::Html:
    case MdEventKind::InlineHtml:
      if (image_depth_ > 0) {
        alt_text_.append(event.text);
      } else {
        push_span(sanitize(event.text), with_modifiers(styles_.muted));
      }
      return;
    case MdEventKind::FootnoteReference:
      if (image_depth_ > 0) {
        alt_text_.append("[^").append(event.text).append("]");
      } else {
        push_span("[^" + sanitize(event.text) + "]", with_modifiers(styles_.muted));
      }
      return;
    case MdEventKind::SoftBreak:
      if (image_depth_ > 0) {
        alt_text_.push_back(' ');
      } else {
        push_span(" ", {});
      }
      return;
    case MdEventKind::HardBreak:
      if (image_depth_ > 0) {
        alt_text_.push_back(' ');
      } else if (in_cell_ || link_url_) {
        push_span(" ", {});
      } else {
        flush_line();
      }
      return;
    case MdEventKind::Rule:
      flush_line();
      {
        tui::Line rule;
        rule.spans.push_back({repeated(kRuleChar, kRuleLength), styles_.muted});
        append_output_line(std::move(rule));
      }
      return;
    case MdEventKind::TaskListMarker:
      push_span(event.flag ? "[x] " : "[ ] ", with_modifiers(styles_.body));
      return;
  }
}

void MarkdownRenderState::start(const MdEvent& event) {
  switch (event.tag) {
    case MdTag::Paragraph:
      if (quote_depth_ == 0 && list_stack_.empty()) ensure_blank_line();
      break;
    case MdTag::Heading: {
      flush_line();
      ensure_blank_line();
      heading_level_ = std::clamp<std::uint64_t>(event.number, 1, 6);
      push_span(std::string(heading_level_, '#') + " ", styles_.accent);
      break;
    }
    case MdTag::BlockQuote:
      ++quote_depth_;
      break;
    case MdTag::CodeBlock:
      flush_line();
      code_block_ = CodeBlockBuf{};
      if (event.flag) code_block_->language = event.text;
      break;
    case MdTag::HtmlBlock:
      break;
    case MdTag::List:
      if (list_stack_.empty()) ensure_blank_line();
      list_stack_.push_back(event.flag ? std::optional<std::uint64_t>(event.number) : std::nullopt);
      break;
    case MdTag::Item: {
      flush_line();
      const std::size_t depth = list_stack_.empty() ? 1 : list_stack_.size();
      std::string marker(2 * (depth - 1), ' ');
      if (!list_stack_.empty() && list_stack_.back()) {
        std::uint64_t& ordinal = *list_stack_.back();
        marker.append(std::to_string(ordinal)).append(". ");
        if (ordinal < std::numeric_limits<std::uint64_t>::max()) ++ordinal;
      } else {
        marker.append("\xE2\x80\xA2 ");  // U+2022
      }
      push_span(std::move(marker), {});
      break;
    }
    case MdTag::Table:
      flush_line();
      in_table_ = true;
      rows_.clear();
      break;
    case MdTag::TableHead:
      in_head_ = true;
      break;
    case MdTag::TableRow:
      row_cells_.clear();
      break;
    case MdTag::TableCell:
      in_cell_ = true;
      cell_ = {};
      cell_chars_ = 0;
      break;
    case MdTag::Emphasis:
      ++emphasis_depth_;
      update_modifiers();
      break;
    case MdTag::Strong:
      ++strong_depth_;
      update_modifiers();
      break;
    case MdTag::Strikethrough:
      ++strike_depth_;
      update_modifiers();
      break;
    case MdTag::Link: {
      if (image_depth_ > 0) {
        ++ignored_links_;
        break;
      }
      const std::vector<tui::Span>& spans = target_spans();
      if (!spans.empty() && spans.back().style.add_modifier.contains(tui::Modifier::kUnderlined)) push_span(" ", {});
      link_start_span_ = target_spans().size();
      link_start_char_ = target_chars();
      link_in_cell_ = in_cell_;
      link_url_ = event.text;
      break;
    }
    case MdTag::Image:
      if (image_depth_++ == 0) alt_text_.clear();
      break;
  }
}

void MarkdownRenderState::end(const MdEvent& event) {
  const auto decrement = [](std::size_t& depth) {
    if (depth > 0) --depth;
  };
  switch (event.tag) {
    case MdTag::Paragraph:
    case MdTag::Item:
      flush_line();
      break;
    case MdTag::Heading:
      if (heading_level_ > 0) push_span(" " + std::string(heading_level_, '#'), styles_.accent);
      flush_line();
      heading_level_ = 0;
      break;
    case MdTag::BlockQuote:
      flush_line();
      decrement(quote_depth_);
      break;
    case MdTag::CodeBlock:
      append_code_lines(false);
      break;
    case MdTag::HtmlBlock:
      break;
    case MdTag::List:
      if (!list_stack_.empty()) list_stack_.pop_back();
      break;
    case MdTag::Table:
      render_table();
      in_table_ = false;
      break;
    case MdTag::TableHead:
      finish_table_row();
      in_head_ = false;
      break;
    case MdTag::TableRow:
      finish_table_row();
      break;
    case MdTag::TableCell:
      if (!in_cell_) break;
      row_cells_.push_back(std::move(cell_));
      cell_ = {};
      cell_chars_ = 0;
      in_cell_ = false;
      break;
    case MdTag::Emphasis:
      decrement(emphasis_depth_);
      update_modifiers();
      break;
    case MdTag::Strong:
      decrement(strong_depth_);
      update_modifiers();
      break;
    case MdTag::Strikethrough:
      decrement(strike_depth_);
      update_modifiers();
      break;
    case MdTag::Link:
      if (ignored_links_ > 0) {
        --ignored_links_;
      } else {
        link_end();
      }
      break;
    case MdTag::Image:
      if (image_depth_ > 0 && --image_depth_ == 0) push_image_alt(with_modifiers(styles_.muted));
      break;
  }
}

void MarkdownRenderState::inline_code(std::string_view code) {
  if (image_depth_ > 0) {
    alt_text_.append(code);
    return;
  }
  const std::string safe = sanitize(code);
  if (!link_url_) {
    for (const ColorChip& chip : find_color_chips(safe)) {
      push_span(std::string(kSwatch), swatch_style(styles_, chip));
    }
  }
  push_span("`" + safe + "`", with_modifiers(styles_.code_inline));
}

void MarkdownRenderState::math_event(std::string_view content, bool display) {
  const std::string_view delimiter = display ? "$$" : "$";
  if (image_depth_ > 0) {
    alt_text_.append(delimiter).append(content).append(delimiter);
    return;
  }
  if (math_) {
    if (const std::optional<std::string> unicode = substitute_math_span(content); unicode && *unicode != content) {
      push_span(sanitize(*unicode), context_style());
      return;
    }
  }
  std::string shown(delimiter);
  shown.append(sanitize(content)).append(delimiter);
  push_span(std::move(shown), with_modifiers(styles_.muted));
}

void MarkdownRenderState::link_end() {
  const std::optional<std::size_t> start_span = std::exchange(link_start_span_, std::nullopt);
  const std::optional<std::size_t> start_char = std::exchange(link_start_char_, std::nullopt);
  const std::optional<std::string> url = std::exchange(link_url_, std::nullopt);
  if (!url || !start_span) return;
  std::vector<tui::Span>& spans = link_in_cell_ ? cell_.spans : current_spans_;
  std::vector<LinkMark>& marks = link_in_cell_ ? cell_.marks : current_marks_;
  if (spans.size() < *start_span) return;
  std::string text;
  for (std::size_t i = *start_span; i < spans.size(); ++i) {
    spans[i].style = spans[i].style.patch(styles_.link);
    text.append(spans[i].content);
  }
  if (text.empty()) return;
  const std::size_t chars = count_chars(text);
  links_.push_back({std::move(text), sanitize(*url)});
  if (start_char) marks.push_back({*start_char, saturating_add(*start_char, chars), links_.size() - 1});
}

void MarkdownRenderState::push_image_alt(const tui::Style& style) {
  std::string shown = "[image: ";
  shown.append(sanitize(base::trim_unicode_whitespace(alt_text_))).append("]");
  alt_text_.clear();
  push_span(std::move(shown), style);
}

void MarkdownRenderState::append_code_lines(bool open) {
  if (!code_block_) return;
  CodeBlockBuf block = std::move(*code_block_);
  code_block_.reset();
  if (!styles_.code) return;
  const std::optional<std::string_view> language =
      block.language ? std::optional<std::string_view>(*block.language) : std::nullopt;
  for (tui::Line& line : styles_.code(block.code, language, open)) append_output_line(std::move(line));
}

MarkdownOutput MarkdownRenderState::finish() {
  append_code_lines(true);
  if (image_depth_ > 0) {
    // To the line being built even inside a cell, without the inline modifiers.
    image_depth_ = 0;
    const bool was_in_cell = in_cell_;
    in_cell_ = false;
    push_image_alt(styles_.muted);
    in_cell_ = was_in_cell;
  }
  if (in_cell_ && !cell_.spans.empty()) row_cells_.push_back(std::move(cell_));
  cell_ = {};
  in_cell_ = false;
  if (!row_cells_.empty()) finish_table_row();
  if (in_table_) render_table();
  in_table_ = false;
  flush_line();
  return MarkdownOutput::make(tui::Text{std::move(lines_)}, std::move(links_), std::move(marks_));
}

}  // namespace ow::tui_text
