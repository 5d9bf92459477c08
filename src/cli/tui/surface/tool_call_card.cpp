#include "cli/tui/surface/tool_call_card.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/tool_call_summary.hpp"
#include "cli/tui/surface/truncate.hpp"
#include "daemon/tools/job_tools/job_tools.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/code/code.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
namespace json = boost::json;
using tui_theme::ThemeToken;

namespace {

constexpr std::size_t kMaxLineColumns = 65'535;

std::optional<json::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

const json::string* string_member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  const json::value* m = o ? o->if_contains(key) : nullptr;
  return m ? m->if_string() : nullptr;
}

std::optional<std::string> nonblank_string_member(const std::optional<std::string>* input, std::string_view key) {
  if (!input || !*input) return std::nullopt;
  const std::optional<json::value> v = parse_json(**input);
  const json::string* s = v ? string_member(*v, key) : nullptr;
  if (!s || base::trim_unicode_whitespace(std::string_view(s->data(), s->size())).empty()) return std::nullopt;
  return std::string(s->data(), s->size());
}

// The text cut into lines at "\n", a trailing "\r" dropped from each.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

tk::Line one_span(std::string text, const tk::Style& style) { return tk::Line{{tk::Span{std::move(text), style}}, {}, {}}; }

// The text as one span, or cut to 65,534 columns and "…" when it is wider than 65,535.
tk::Line width_capped_line(std::string text, const tk::Style& style) {
  tk::Span span{std::move(text), style};
  if (span.width() < kMaxLineColumns + 1) return tk::Line{{std::move(span)}, {}, {}};
  return tk::Line{{tk::Span{truncate_to_width(span.content, kMaxLineColumns - 1), style}, tk::Span{"…", style}}, {}, {}};
}

std::optional<std::string> extension_of(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// The sign in its token, then the highlighted text's first line, held to 65,535 columns.
tk::Line diff_line(std::string_view sign, const tk::Style& sign_style, std::string_view text,
                   const std::optional<std::string>& language, const tui_theme::Theme& theme) {
  tk::Line line;
  line.spans.push_back(tk::Span{std::string(sign), sign_style});
  const std::vector<tk::Line> code = tui_text::render_code(tui_text::sanitize(text), language, theme);
  if (code.empty()) return line;
  std::size_t used = 0;
  for (const tk::Span& span : code.front().spans) {
    const std::size_t w = span.width();
    if (used + w <= kMaxLineColumns) {
      line.spans.push_back(span);
      used += w;
      continue;
    }
    tk::Span cut{truncate_to_width(span.content, kMaxLineColumns - 1 - std::min(used, kMaxLineColumns - 1)), span.style};
    cut.content += "…";
    line.spans.push_back(std::move(cut));
    break;
  }
  return line;
}

std::string answers_headline(const ToolCallLookup& lookup, std::string_view text) {
  if (lookup.tool_name == "ask_user_question") {
    if (const std::optional<json::value> v = parse_json(text)) {
      const json::object* o = v->if_object();
      const json::value* answers = o ? o->if_contains("answers") : nullptr;
      if (answers && answers->is_array()) {
        const std::size_t n = answers->get_array().size();
        if (n == 0) return "No answers.";
        if (n == 1) return "1 question answered";
        return fmt::format("{} questions answered", n);
      }
    }
  }
  return one_line_summary(text);
}

std::vector<tk::Line> answers_form(std::string_view text, const tk::Style& b, const tui_theme::Theme& theme) {
  const std::optional<json::value> v = parse_json(text);
  const json::object* o = v ? v->if_object() : nullptr;
  const json::value* answers = o ? o->if_contains("answers") : nullptr;
  if (!answers || !answers->is_array()) return plain_text_lines(text, b);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const json::array& list = answers->get_array();
  if (list.empty()) return {one_span("No answers.", muted)};
  std::vector<tk::Line> out;
  std::size_t i = 0;
  for (const json::value& answer : list) {
    ++i;
    if (i > 1) out.push_back(tk::Line{});
    const json::string* question = string_member(answer, "question");
    out.push_back(one_span(fmt::format("{}. {}", i, question ? tui_text::sanitize(std::string_view(*question)) : fmt::format("Question {}", i)), b));
    std::vector<std::string> options;
    if (const json::object* a = answer.if_object()) {
      if (const json::value* selected = a->if_contains("selected_options"); selected && selected->is_array()) {
        for (const json::value& option : selected->get_array()) {
          if (const json::string* s = option.if_string()) options.push_back(tui_text::sanitize(std::string_view(*s)));
        }
      }
    }
    if (!options.empty()) out.push_back(one_span(fmt::format("Selected: {}", fmt::join(options, ", ")), b));
    const json::string* free_text = string_member(answer, "free_text");
    if (free_text) out.push_back(one_span("Custom: " + tui_text::sanitize(std::string_view(*free_text)), b));
    if (options.empty() && !free_text) out.push_back(one_span("No answer.", muted));
  }
  return out;
}

void append_lines(tk::Text& text, std::vector<tk::Line> lines) {
  for (tk::Line& line : lines) text.lines.push_back(std::move(line));
}

}  // namespace

ToolCallLookup tool_call_result_entry(std::span<const ConversationEntry> entries, std::uint64_t index) {
  ToolCallLookup lookup;
  if (index >= entries.size()) return lookup;
  const auto* call = entries[static_cast<std::size_t>(index)].get_if<entry::ToolCall>();
  if (!call) return lookup;
  lookup.tool_name = call->tool_name;
  lookup.call_id = call->call_id;
  lookup.input = &call->input;
  lookup.status = ToolCallStatus::Waiting;
  for (std::size_t i = static_cast<std::size_t>(index) + 1; i < entries.size(); ++i) {
    // A later call of the same id (a provider reusing ids) owns the results after it.
    if (const auto* later = entries[i].get_if<entry::ToolCall>(); later && later->call_id == call->call_id) break;
    const auto* result = entries[i].get_if<entry::ToolResult>();
    if (!result || result->call_id != call->call_id) continue;
    lookup.write_target = result->write_target;
    lookup.display = result->display ? &*result->display : nullptr;
    const auto* content = lookup.display ? std::get_if<core::ToolResultContent>(&lookup.display->value) : nullptr;
    if (content) {
      if (const auto* text = std::get_if<core::ToolResultContent::kText>(&content->value)) lookup.text = *text;
    } else if (!lookup.display && result->has_content) {
      lookup.text = result->output;
    }
    lookup.status = result->is_error ? ToolCallStatus::Error : ToolCallStatus::Ok;
    break;
  }
  return lookup;
}

std::string_view tool_status_label(ToolCallStatus status) noexcept {
  switch (status) {
    case ToolCallStatus::Ok: return "ok";
    case ToolCallStatus::Error: return "err";
    case ToolCallStatus::Cancelled: return "cancelled";
    default: return "...";
  }
}

ThemeToken tool_status_token(ToolCallStatus status) noexcept {
  switch (status) {
    case ToolCallStatus::Ok: return ThemeToken::success;
    case ToolCallStatus::Error:
    case ToolCallStatus::Cancelled: return ThemeToken::error;
    default: return ThemeToken::muted;
  }
}

ThemeToken tool_status_body_token(ToolCallStatus status) noexcept {
  switch (status) {
    case ToolCallStatus::Ok: return ThemeToken::body;
    case ToolCallStatus::Error:
    case ToolCallStatus::Cancelled: return ThemeToken::error;
    default: return ThemeToken::muted;
  }
}

std::optional<std::string> tool_call_headline_arg(const ToolCallLookup& lookup) {
  if (lookup.tool_name != "shell_exec" && lookup.tool_name != "shell_monitor") return std::nullopt;
  return nonblank_string_member(lookup.input, "command");
}

std::optional<std::string> subagent_prompt_arg(std::string_view tool_name, const std::optional<std::string>& input) {
  if (tool_name != "subagent") return std::nullopt;
  return nonblank_string_member(&input, "prompt");
}

std::string one_line_summary(std::string_view text) {
  // Enough bytes for 121 characters after `sanitize` (a replaced subpart is at most 4 bytes),
  // so a huge output costs no more than its start.
  const std::string line = tui_text::sanitize(collapse_whitespace(text, 4 * (kToolSummaryChars + 1)));
  bool cut = false;
  const std::string_view kept = first_chars(line, kToolSummaryChars, &cut);
  return cut ? std::string(kept) + "…" : line;
}

ClippedText clip_display_text(std::string_view text) noexcept {
  bool cut = false;
  const std::string_view kept = first_chars(text, kToolDisplayChars, &cut);
  return {kept, cut};
}

std::vector<tk::Line> plain_text_lines(std::string_view text, const tk::Style& style) {
  const ClippedText clip = clip_display_text(text);
  const std::string clean = tui_text::sanitize(clip.text);
  std::vector<tk::Line> out;
  bool more = false;
  for_each_line(clean, [&](std::string_view line) {
    if (out.size() == kToolDisplayLines) {
      more = true;
      return false;
    }
    out.push_back(one_span(std::string(line), style));
    return true;
  });
  if (more || clip.clipped) out.push_back(one_span(std::string(kToolOutputClipped), style));
  if (out.empty()) out.push_back(tk::Line{});
  return out;
}

std::vector<tk::Line> content_block_lines(std::span<const core::ContentBlock> blocks, const tk::Style& style) {
  if (blocks.empty()) return {one_span("tool returned content blocks", style)};
  std::vector<tk::Line> out;
  for (std::size_t i = 0; i < blocks.size() && i < kToolDisplayBlocks; ++i) {
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, core::ContentBlock::Text>) {
            out.push_back(one_span(one_line_summary(b.text), style));
          } else if constexpr (std::is_same_v<T, core::ContentBlock::ToolUse>) {
            out.push_back(one_span("tool use block: " + tui_text::sanitize(b.name), style));
          } else {
            out.push_back(one_span("opaque reasoning block", style));
          }
        },
        blocks[i].value);
  }
  if (blocks.size() > kToolDisplayBlocks) out.push_back(one_span(std::string(kToolOutputClipped), style));
  return out;
}

std::vector<tk::Line> shell_command_lines(std::string_view command, const tui_theme::Theme& theme) {
  const ClippedText clip = clip_display_text(command);
  std::vector<tk::Line> out = tui_text::render_code(tui_text::sanitize(clip.text), "sh", theme);
  if (clip.clipped) out.push_back(one_span(std::string(kToolOutputClipped), theme.to_style(ThemeToken::muted)));
  return out;
}

std::vector<tk::Line> diff_preview_lines(const core::DiffPreviewContent& diff, const tui_theme::Theme& theme) {
  std::vector<tk::Line> out;
  if (!diff.summary.empty()) {
    out.push_back(width_capped_line(tui_text::sanitize(diff.summary), theme.to_style(ThemeToken::body)));
    out.push_back(tk::Line{});
  }
  const tk::Style context_style = theme.to_style(ThemeToken::diff_context);
  if (diff.old_path) out.push_back(one_span("--- " + tui_text::sanitize(*diff.old_path), context_style));
  out.push_back(one_span("+++ " + tui_text::sanitize(diff.new_path), context_style));
  const std::optional<std::string> language = extension_of(diff.new_path);
  for (std::size_t i = 0; i < diff.lines.size(); ++i) {
    const core::DiffPreviewLine& line = diff.lines[i];
    switch (line.kind()) {
      case core::DiffPreviewLine::kRemoved:
        out.push_back(diff_line("-", theme.to_style(ThemeToken::diff_removed), std::get<1>(line.value), language, theme));
        break;
      case core::DiffPreviewLine::kContext:
        out.push_back(diff_line(" ", context_style, std::get<2>(line.value), language, theme));
        break;
      case core::DiffPreviewLine::kAdded:
        out.push_back(diff_line("+", theme.to_style(ThemeToken::diff_added), std::get<0>(line.value), language, theme));
        break;
      case core::DiffPreviewLine::kHunk: {
        // A header that opens nothing (last, or followed by another header) is left out.
        if (i + 1 == diff.lines.size() || diff.lines[i + 1].kind() == core::DiffPreviewLine::kHunk) break;
        const auto& h = std::get<3>(line.value);
        out.push_back(one_span(fmt::format("@@ -{},{} +{},{} @@", h.old_start, h.old_len, h.new_start, h.new_len),
                               theme.to_style(ThemeToken::diff_hunk_header)));
        break;
      }
    }
  }
  if (diff.omitted_line_count > 0) {
    out.push_back(width_capped_line(fmt::format("...(+ {} additional lines)", diff.omitted_line_count),
                                    theme.to_style(ThemeToken::muted)));
  }
  return out;
}

std::vector<tk::Line> tool_result_lines(const ToolCallLookup& lookup, const tui_theme::Theme& theme) {
  const tk::Style b = theme.to_style(tool_status_body_token(lookup.status));
  if (!lookup.has_content()) return {one_span("No result content", b)};
  if (lookup.text) return plain_text_lines(*lookup.text, b);
  if (const auto* diff = std::get_if<core::ToolLiveDisplayContent::DiffPreview>(&lookup.display->value)) {
    return diff_preview_lines(diff->diff_preview, theme);
  }
  const auto& content = std::get<core::ToolResultContent>(lookup.display->value);
  if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content.value)) {
    return content_block_lines(*blocks, b);
  }
  return plain_text_lines(std::get<core::ToolResultContent::kImage>(content.value).text_fallback, b);
}

void append_inline_markdown(tk::Line& line, std::string_view text, const tui_theme::Theme& theme, bool math) {
  if (text.empty()) return;
  const tk::Text rendered = tui_text::render_markdown_with_math(text, theme, math);
  for (std::size_t i = 0; i < rendered.lines.size(); ++i) {
    if (i > 0) line.spans.push_back(tk::Span{" ", {}});
    for (const tk::Span& span : rendered.lines[i].spans) line.spans.push_back(span);
  }
}

tk::Line status_headline(std::string_view label, const tk::Style& label_style, std::string_view text,
                         const tui_theme::Theme& theme, bool math) {
  tk::Line line;
  line.spans.push_back(tk::Span{std::string(label), label_style});
  line.spans.push_back(tk::Span{" ", {}});
  append_inline_markdown(line, text, theme, math);
  return line;
}

namespace {

std::uint16_t inner_width(std::uint16_t width) { return width > 2 ? static_cast<std::uint16_t>(width - 2) : 1; }

std::uint16_t shift_column(std::uint16_t c) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(c + 2u, 0xFFFF)); }

tui_text::CachedBody with_detail_bar(std::vector<tui_text::WrappedRow> rows, std::vector<tui_text::MarkdownLink> links,
                                     const tk::Style& bar) {
  for (tui_text::WrappedRow& row : rows) {
    row.spans.insert(row.spans.begin(), {tk::Span{"┃", bar}, tk::Span{" ", {}}});
    for (tui_text::RowMark& mark : row.marks) {
      mark.start_col = shift_column(mark.start_col);
      mark.end_col = shift_column(mark.end_col);
    }
    row.aux = 2;  // the bar's prefix width
  }
  tui_text::CachedBody body = tui_text::CachedBody::from_rows(std::move(rows));
  body.links = std::move(links);
  return body;
}

}  // namespace

tui_text::CachedBody wrap_card_text(const tk::Text& text, std::uint16_t width, const tk::Style& bar) {
  return with_detail_bar(tui_text::wrap_text(text, inner_width(width)), {}, bar);
}

tui_text::CachedBody wrap_markdown_with_detail_bar(tui_text::MarkdownOutput output, std::uint16_t width,
                                                   const tk::Style& bar) {
  std::vector<tui_text::WrappedRow> rows = tui_text::wrap_text_with_marks(output.text, output.marks, inner_width(width));
  return with_detail_bar(std::move(rows), std::move(output.links), bar);
}

std::optional<std::string> tool_call_write_target(const CardSlot& slot, std::span<const ConversationEntry> entries) {
  if (!slot.anchored()) return std::nullopt;
  const ToolCallLookup lookup = tool_call_result_entry(entries, slot.entry_index);
  if (lookup.status == ToolCallStatus::NotToolCall) return std::nullopt;
  static constexpr std::string_view writers[] = {"file_write",
                                                 "file_edit_search_replace",
                                                 "file_edit_hashline",
                                                 "scratch_file_write",
                                                 "scratch_file_edit_search_replace",
                                                 "scratch_file_edit_hashline"};
  const bool writer = std::find(std::begin(writers), std::end(writers), lookup.tool_name) != std::end(writers);
  if (writer && lookup.write_target) return lookup.write_target;
  if (lookup.tool_name.starts_with("scratch_") || !lookup.input || !*lookup.input) return std::nullopt;
  const std::optional<json::value> v = parse_json(**lookup.input);
  const json::string* path = v ? string_member(*v, "path") : nullptr;
  if (!path || !std::string_view(*path).starts_with("/")) return std::nullopt;
  return std::string(path->data(), path->size());
}

// --- The card ----------------------------------------------------------------------------------------

CardLifecycle ToolCallCard::lifecycle(const CardRenderContext& context) const {
  if (!context.view) return CardLifecycle::InProgress;
  const ToolCallStatus status = tool_call_result_entry(context.view->entries, entry_index_).status;
  if (status == ToolCallStatus::NotToolCall) return CardLifecycle::InProgress;
  return static_cast<CardLifecycle>(status);
}

tk::Line ToolCallCard::head_line(const CardRenderContext& context) const {
  const tui_theme::Theme& theme = theme_of(context);
  const bool math = context.math != 0;
  const ToolCallLookup lookup =
      context.view ? tool_call_result_entry(context.view->entries, entry_index_) : ToolCallLookup{};
  tk::Line line;
  if (lookup.status == ToolCallStatus::NotToolCall) {
    line = status_headline("...", theme.to_style(ThemeToken::muted), "", theme, math);
  } else {
    const tk::Style token = theme.to_style(tool_status_token(lookup.status));
    const std::string_view label = tool_status_label(lookup.status);
    if (const std::optional<std::string> command = tool_call_headline_arg(lookup)) {
      const tk::Style body = theme.to_style(ThemeToken::body);
      line.spans.push_back(tk::Span{std::string(label), token});
      line.spans.push_back(tk::Span{" ", {}});
      line.spans.push_back(tk::Span{tui_text::sanitize(lookup.tool_name) + " ", body});
      const std::vector<tk::Line> code = tui_text::render_code(one_line_summary(*command), "sh", theme);
      if (code.empty()) {
        line.spans.push_back(tk::Span{"", body});
      } else {
        for (const tk::Span& span : code.front().spans) line.spans.push_back(span);
      }
    } else {
      std::string text;
      std::optional<std::uint64_t> wait;
      if (lookup.tool_name == "job_block" && lookup.status == ToolCallStatus::Waiting && *lookup.input) {
        if (const std::optional<json::value> input = parse_json(**lookup.input)) {
          wait = daemon::tools::admitted_wait_seconds(*input);
        }
      }
      // Every card says what its call was about: the summary names the main input (the path,
      // the URL, the query, the action) beside the tool.
      if (wait) {
        text = fmt::format("job_block (max {}s)", *wait);
      } else {
        text = tool_call_summary(lookup.tool_name, *lookup.input);
      }
      line = status_headline(label, token, text, theme, math);
    }
    if (lookup.tool_name == "ask_user_question" && context.view->reasked_call_ids &&
        context.view->reasked_call_ids->contains(std::string(lookup.call_id))) {
      line.spans.push_back(tk::Span{" · re-asked", theme.to_style(ThemeToken::warning)});
    }
  }
  push_expansion_indicator(line, context);
  return line;
}

void ToolCallCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0) return;
  render_head_line(area, buffer, context, head_line(context));
}

tui_text::CachedBody ToolCallCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                        const CardRenderContext& context) const {
  const tk::Style bar = theme.to_style(ThemeToken::tool_detail_bar);
  const tk::Style muted = theme.to_style(ThemeToken::muted);
  const bool expanded = context.expanded == 1;
  const bool math = context.math != 0;
  const ToolCallLookup lookup =
      context.view ? tool_call_result_entry(context.view->entries, entry_index_) : ToolCallLookup{};
  tk::Text lines;
  if (lookup.status == ToolCallStatus::NotToolCall) {
    lines.lines.push_back(one_span(std::string(kWaitingForResult), muted));
    return wrap_card_text(lines, width, bar);
  }
  const tk::Style b = theme.to_style(tool_status_body_token(lookup.status));
  const std::optional<std::string> command = tool_call_headline_arg(lookup);
  const auto* content =
      lookup.display ? std::get_if<core::ToolResultContent>(&lookup.display->value) : nullptr;
  const std::optional<std::string_view> text = lookup.text;

  // The whole output, each line rendered as markdown by itself.
  if (expanded && text && lookup.tool_name != "ask_user_question") {
    const ClippedText clip = clip_display_text(*text);
    const std::string clean = tui_text::sanitize(clip.text);
    tui_text::MarkdownOutput output;
    std::size_t count = 0;
    bool more = false;
    for_each_line(clean, [&](std::string_view line) {
      if (count == kToolDisplayLines) {
        more = true;
        return false;
      }
      ++count;
      tui_text::MarkdownOutput piece = tui_text::render_markdown_inner_with_math(line, theme, std::nullopt, math);
      output.absorb(piece);
      return true;
    });
    if (more || clip.clipped) output.append_line(one_span(std::string(kToolOutputClipped), b));
    if (output.text.lines.empty()) output.append_line(one_span("", b));
    output.patch_span_styles(b);
    if (command) {
      tui_text::MarkdownOutput head;
      for (tk::Line& line : shell_command_lines(*command, theme)) head.append_line(std::move(line));
      head.append_line(tk::Line{});
      head.absorb(output);
      output = std::move(head);
    }
    return wrap_markdown_with_detail_bar(std::move(output), width, bar);
  }

  const auto waiting_or_result = [&] {
    if (lookup.status == ToolCallStatus::Waiting) {
      lines.lines.push_back(one_span(std::string(kWaitingForResult), muted));
    } else {
      append_lines(lines, tool_result_lines(lookup, theme));
    }
  };
  if (expanded) {
    if (const std::optional<std::string> prompt = subagent_prompt_arg(lookup.tool_name, *lookup.input)) {
      append_lines(lines, plain_text_lines(*prompt, theme.to_style(ThemeToken::body)));
      return wrap_card_text(lines, width, bar);
    }
    if (lookup.tool_name == "message_subagent") {
      if (const std::optional<std::string> message = nonblank_string_member(lookup.input, "message")) {
        append_lines(lines, plain_text_lines(*message, theme.to_style(ThemeToken::body)));
        lines.lines.push_back(tk::Line{});
        waiting_or_result();
        return wrap_card_text(lines, width, bar);
      }
    }
    if (command) {
      append_lines(lines, shell_command_lines(*command, theme));
      lines.lines.push_back(tk::Line{});
      waiting_or_result();
      return wrap_card_text(lines, width, bar);
    }
  }

  if (lookup.status == ToolCallStatus::Waiting) {
    lines.lines.push_back(one_span(std::string(kWaitingForResult), muted));
  } else if (!lookup.has_content()) {
    lines.lines.push_back(one_span("No result content", b));
  } else if (text) {
    if (expanded) append_lines(lines, answers_form(*text, b, theme));
    else lines.lines.push_back(one_span(answers_headline(lookup, *text), b));
  } else if (const auto* diff = std::get_if<core::ToolLiveDisplayContent::DiffPreview>(&lookup.display->value)) {
    if (expanded) append_lines(lines, diff_preview_lines(diff->diff_preview, theme));
    else lines.lines.push_back(one_span(one_line_summary(diff->diff_preview.summary), b));
  } else if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content->value)) {
    if (!expanded) {
      lines.lines.push_back(one_span("tool returned content blocks", b));
    } else {
      const auto presented = std::find_if(blocks->begin(), blocks->end(), [](const core::ContentBlock& block) {
        const auto* t = std::get_if<core::ContentBlock::Text>(&block.value);
        return t && t->presentation;
      });
      if (presented != blocks->end()) {
        append_lines(lines, plain_text_lines(std::get<core::ContentBlock::Text>(presented->value).text, b));
      } else {
        append_lines(lines, content_block_lines(*blocks, b));
      }
    }
  } else {
    const auto& image = std::get<core::ToolResultContent::kImage>(content->value);
    lines.lines.push_back(one_span(one_line_summary(image.text_fallback), b));
  }
  return wrap_card_text(lines, width, bar);
}

void ToolCallCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, theme_of(context), 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

}  // namespace ow::cli::tui
