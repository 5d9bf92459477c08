#include "cli/tui/surface/tool_group_card.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <map>

#include "base/utf8.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/revision.hpp"
#include "cli/tui/surface/tool_call_summary.hpp"
#include "hashline/hash.hpp"
#include "tui_kit/widgets/paragraph.hpp"
#include "tui_text/markdown/render.hpp"
#include "tui_text/sanitize.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

namespace tk = ::ow::tui;
namespace json = boost::json;
using tui_theme::ThemeToken;

namespace {

const std::optional<std::string> kNoInput;

std::optional<json::value> parse_input(const std::optional<std::string>& input) {
  if (!input) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*input, ec);
  if (ec) return std::nullopt;
  return v;
}

// The name calls of the MCP categories group under: the server, "__mcp_all" for resource calls
// without one.
std::optional<std::string> display_tool_name(const entry::ToolCall& call, const json::value* input) {
  return mcp_server_for_tool_call(call.tool_name, input);
}

bool is_decimal(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
  if (!is_decimal(s) || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

std::string_view first_line(std::string_view text) noexcept { return text.substr(0, text.find('\n')); }

// The number before " | " of a numbered result line: "12 | text" or the hashline "12#ZPMQ | text".
std::optional<std::uint64_t> line_number(std::string_view line) {
  const std::size_t bar = line.find(" | ");
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view head = base::trim_unicode_whitespace(line.substr(0, bar));
  if (const std::size_t hash = head.find('#'); hash != std::string_view::npos) {
    const std::string_view anchor = head.substr(hash + 1);
    const bool hashline = anchor.size() == 4 && std::all_of(anchor.begin(), anchor.end(), [](char c) {
                            return hashline::kAnchorAlphabet.find(c) != std::string_view::npos;
                          });
    if (!hashline) return std::nullopt;
    head = head.substr(0, hash);
  }
  return parse_u64(head);
}

bool omitted_run_line(std::string_view line) {
  constexpr std::string_view kOpen = "[...";
  constexpr std::string_view kClose = " lines omitted...]";
  if (!line.starts_with(kOpen) || !line.ends_with(kClose) || line.size() < kOpen.size() + kClose.size()) return false;
  return is_decimal(line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size()));
}

bool outline_fallback_header(std::string_view first) {
  return first.starts_with("[Structural outline unavailable. Showing truncated hashline content (") &&
         first.find(" lines total, ") != std::string_view::npos &&
         first.ends_with(" omitted). Use start/end anchors or offset and limit to read chunks.]");
}

// The text a file read's range is read from: a text result, or an image's fallback text.
std::optional<std::string_view> row_text(const ToolGroupRow& row) {
  if (row.call.text) return row.call.text;
  const auto* content = row.call.display ? std::get_if<core::ToolResultContent>(&row.call.display->value) : nullptr;
  if (const auto* image = content ? std::get_if<core::ToolResultContent::kImage>(&content->value) : nullptr) {
    return std::string_view(image->text_fallback);
  }
  return std::nullopt;
}

tk::Line one_span(std::string text, const tk::Style& style) { return tk::Line{{tk::Span{std::move(text), style}}, {}, {}}; }

// The error line under a failed member of a collapsed group.
std::optional<std::string> failure_summary(const ToolGroupRow& row) {
  if (row.call.text) return one_line_summary(*row.call.text);
  if (!row.call.display) return std::nullopt;
  if (const auto* diff = std::get_if<core::ToolLiveDisplayContent::DiffPreview>(&row.call.display->value)) {
    return fmt::format("{} (diff preview)", one_line_summary(diff->diff_preview.summary));
  }
  const auto& content = std::get<core::ToolResultContent>(row.call.display->value);
  if (std::holds_alternative<std::vector<core::ContentBlock>>(content.value)) return "tool returned content blocks";
  if (const auto* image = std::get_if<core::ToolResultContent::kImage>(&content.value)) {
    return one_line_summary(image->text_fallback);
  }
  return std::nullopt;
}

std::string row_summary(const ToolGroupRow& row) { return tool_call_summary(row.tool_name(), row.input()); }

}  // namespace

const std::optional<std::string>& ToolGroupRow::input() const noexcept { return call.input ? *call.input : kNoInput; }

std::vector<ToolGroupRow> tool_group_rows(std::span<const ConversationEntry> entries, std::uint64_t start_index,
                                          std::uint64_t end_index, std::uint8_t category) {
  std::vector<ToolGroupRow> rows;
  if (start_index >= entries.size()) return rows;
  const auto* first = entries[static_cast<std::size_t>(start_index)].get_if<entry::ToolCall>();
  if (!first) return rows;
  const bool by_server = category == 2 || category == 3;
  std::optional<std::string> server;
  if (by_server) {
    const std::optional<json::value> input = parse_input(first->input);
    server = display_tool_name(*first, input ? &*input : nullptr);
  }
  const std::uint64_t last = std::min<std::uint64_t>(end_index, entries.size() - 1);
  for (std::uint64_t i = start_index; i <= last; ++i) {
    const ConversationEntry& e = entries[static_cast<std::size_t>(i)];
    if (const auto* call = e.get_if<entry::ToolCall>()) {
      // Only the MCP categories read the input; the others decide by the name.
      const std::optional<json::value> input = by_server ? parse_input(call->input) : std::nullopt;
      const json::value* in = input ? &*input : nullptr;
      if (!tool_card_category(call->tool_name, in, category)) break;
      if (by_server && display_tool_name(*call, in) != server) break;
      rows.push_back(ToolGroupRow{tool_call_result_entry(entries, i)});
    } else if (!continues_tool_group(e)) {
      break;
    }
  }
  return rows;
}

CardLifecycle tool_group_lifecycle(std::span<const ToolGroupRow> rows) noexcept {
  bool waiting = false;
  for (const ToolGroupRow& row : rows) {
    if (row.status() == ToolCallStatus::Error) return CardLifecycle::Failed;
    waiting = waiting || row.status() == ToolCallStatus::Waiting;
  }
  return waiting ? CardLifecycle::InProgress : CardLifecycle::Succeeded;
}

std::string tool_group_name_list(std::span<const ToolGroupRow> rows) {
  std::map<std::string_view, std::size_t> counts;  // ordered bytewise
  for (const ToolGroupRow& row : rows) ++counts[row.tool_name()];
  std::string out = "(";
  bool first = true;
  for (const auto& [name, count] : counts) {
    if (!first) out += ", ";
    first = false;
    out += count == 1 ? std::string(name) : fmt::format("{} {}x", name, count);
  }
  out += ")";
  return tui_text::sanitize(out);
}

std::optional<std::uint64_t> file_header_line_count(std::string_view text) {
  const std::string_view first = first_line(text);
  if (!first.starts_with("File: ")) return std::nullopt;
  const std::string_view rest = first.substr(6);
  const std::size_t open = rest.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view count = rest.substr(open + 2);
  constexpr std::string_view kLines = " lines)";
  if (!count.ends_with(kLines)) return std::nullopt;
  count.remove_suffix(kLines.size());
  return parse_u64(count);
}

std::optional<std::uint64_t> middle_omitted_line_count(std::string_view text) {
  const std::string_view first = first_line(text);
  constexpr std::string_view kOpen = "[File has ";
  constexpr std::string_view kShowing = " lines. Showing lines ";
  constexpr std::string_view kEnd =
      " lines omitted in middle). Use start/end anchors or offset and limit to read specific ranges.]";
  if (!first.starts_with(kOpen)) return std::nullopt;
  const std::string_view rest = first.substr(kOpen.size());
  const std::size_t showing = rest.find(kShowing);
  if (showing == std::string_view::npos || !rest.substr(showing + kShowing.size()).ends_with(kEnd)) return std::nullopt;
  return parse_u64(rest.substr(0, showing));
}

std::optional<std::string> file_read_range_suffix(const ToolGroupRow& row) {
  if (row.tool_name() != "file_read" && row.tool_name() != "file_read_hashline") return std::nullopt;
  if (!row.input()) return std::nullopt;
  const std::optional<std::string_view> found = row_text(row);
  if (!found) return std::nullopt;
  const std::string_view text = *found;
  const std::string_view first = first_line(text);
  if (first.starts_with("File exists but is empty")) return std::nullopt;

  const std::optional<json::value> input = parse_input(row.input());
  const json::object* object = input ? input->if_object() : nullptr;
  const json::value* mode_value = object ? object->if_contains("mode") : nullptr;
  const json::string* mode = mode_value ? mode_value->if_string() : nullptr;
  const std::optional<std::uint64_t> header = file_header_line_count(text);
  if (header && mode && *mode == "map") return std::string("(mapped)");
  if (header && (!mode || *mode == "full") && !input_u64(row.input(), "offset") && !input_u64(row.input(), "limit")) {
    return fmt::format("(1-{}; too large, mapped)", *header);
  }

  std::optional<std::uint64_t> first_number, last_number;
  bool omitted_run = false;
  std::string_view rest = text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (const std::optional<std::uint64_t> n = line_number(line)) {
      if (!first_number) first_number = n;
      last_number = n;
    }
    omitted_run = omitted_run || omitted_run_line(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::optional<std::uint64_t> omitted_middle = middle_omitted_line_count(text);
  if (!first_number) {
    if (!omitted_middle) return std::nullopt;
    first_number = 1;
    last_number = omitted_middle;
  }
  const bool truncated =
      text.starts_with("[File truncated:") || omitted_middle || outline_fallback_header(first) || omitted_run;
  return truncated ? fmt::format("({}-{}; truncated)", *first_number, *last_number)
                   : fmt::format("({}-{})", *first_number, *last_number);
}

std::vector<tk::Line> group_row_result_lines(const ToolGroupRow& row, const CardRenderContext& context) {
  const tui_theme::Theme& theme = theme_of(context);
  const tk::Style b = theme.to_style(tool_status_body_token(row.status()));
  if (row.call.text) return plain_text_lines(*row.call.text, b);
  if (!row.call.display) return {};
  if (const auto* diff = std::get_if<core::ToolLiveDisplayContent::DiffPreview>(&row.call.display->value)) {
    return {tk::Line{{tk::Span{one_line_summary(diff->diff_preview.summary), b},
                      tk::Span{" structured diff preview", theme.to_style(ThemeToken::muted)}},
                     {},
                     {}}};
  }
  const auto& content = std::get<core::ToolResultContent>(row.call.display->value);
  if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content.value)) return content_block_lines(*blocks, b);
  if (const auto* image = std::get_if<core::ToolResultContent::kImage>(&content.value)) {
    return plain_text_lines(image->text_fallback, b);
  }
  return plain_text_lines(std::get<core::ToolResultContent::kText>(content.value), b);
}

std::vector<tk::Line> collapsed_group_lines(std::span<const ToolGroupRow> rows, const CardRenderContext& context) {
  const tui_theme::Theme& theme = theme_of(context);
  const bool math = context.math != 0;
  std::vector<tk::Line> out;
  for (const ToolGroupRow& row : rows) {
    std::string text = row_summary(row);
    if (const std::optional<std::string> note = file_read_range_suffix(row)) text += " " + *note;
    out.push_back(status_headline(tool_status_label(row.status()), theme.to_style(tool_status_token(row.status())), text,
                                  theme, math));
    if (row.has_display() && row.status() == ToolCallStatus::Error) {
      if (const std::optional<std::string> error = failure_summary(row)) {
        out.push_back(one_span(*error, theme.to_style(ThemeToken::error)));
      }
    }
  }
  return out;
}

// --- The card ----------------------------------------------------------------------------------------

std::vector<ToolGroupRow> ToolGroupCard::rows(const CardRenderContext& context) const {
  if (!context.view) return {};
  return tool_group_rows(context.view->entries, start_index_, end_index_, category_);
}

CardLifecycle ToolGroupCard::lifecycle(const CardRenderContext& context) const {
  return tool_group_lifecycle(rows(context));
}

tk::Line ToolGroupCard::head_line(const CardRenderContext& context) const {
  const tui_theme::Theme& theme = theme_of(context);
  const std::vector<ToolGroupRow> members = rows(context);
  const CardLifecycle lifecycle = tool_group_lifecycle(members);
  tk::Line line;
  line.spans.push_back(tk::Span{lifecycle == CardLifecycle::InProgress ? "Calling tools" : "Called tools",
                                theme.to_style(tool_status_token(static_cast<ToolCallStatus>(lifecycle)))});
  line.spans.push_back(tk::Span{" ", {}});
  line.spans.push_back(tk::Span{tool_group_name_list(members), theme.to_style(ThemeToken::body)});
  push_expansion_indicator(line, context);
  return line;
}

void ToolGroupCard::render_head(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (area.width == 0 || area.height == 0) return;
  render_head_line(area, buffer, context, head_line(context));
}

tui_text::CachedBody ToolGroupCard::wrap(std::uint16_t width, const tui_theme::Theme& theme, std::uint8_t,
                                         const CardRenderContext& context) const {
  const tk::Style bar = theme.to_style(ThemeToken::tool_detail_bar);
  const std::vector<ToolGroupRow> members = rows(context);
  const bool math = context.math != 0;
  if (context.expanded != 1) {
    tk::Text text;
    text.lines = collapsed_group_lines(members, context);
    return wrap_card_text(text, width, bar);
  }

  if (category_ != 0) {
    tui_text::MarkdownOutput output;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const ToolGroupRow& row = members[i];
      if (i > 0) output.append_line(tk::Line{});
      const tk::Style label_style = theme.to_style(tool_status_token(row.status()));
      const std::string_view label = tool_status_label(row.status());
      const std::string summary = row_summary(row);
      tui_text::MarkdownOutput rendered = tui_text::render_markdown_inner_with_math(summary, theme, std::nullopt, math);
      if (rendered.text.lines.size() == 1) {
        tk::Line& head = rendered.text.lines.front();
        head.spans.insert(head.spans.begin(), {tk::Span{std::string(label), label_style}, tk::Span{" ", {}}});
        const std::size_t shift = tk::Span{std::string(label), {}}.width() + 1;
        for (std::vector<tui_text::LinkMark>& marks : rendered.marks) {
          for (tui_text::LinkMark& mark : marks) {
            mark.start += shift;
            mark.end += shift;
          }
        }
        output.absorb(rendered);
      } else {
        tk::Line head;
        head.spans.push_back(tk::Span{std::string(label), label_style});
        head.spans.push_back(tk::Span{" ", {}});
        append_inline_markdown(head, summary, theme, math);
        output.append_line(std::move(head));
      }
      if (row.has_display()) {
        for (tk::Line& line : group_row_result_lines(row, context)) output.append_line(std::move(line));
      }
    }
    return wrap_markdown_with_detail_bar(std::move(output), width, bar);
  }

  // Bookkeeping: the results themselves; only failures and sub-agent launches name their call.
  std::vector<tui_text::WrappedRow> out;
  const auto append = [&out](std::vector<tui_text::WrappedRow> piece) {
    const std::size_t base = out.empty() ? 0 : out.back().source_line + 1;
    for (tui_text::WrappedRow& row : piece) {
      row.source_line += base;
      out.push_back(std::move(row));
    }
  };
  const auto full_width = [&](tk::Line line) {
    tk::Text text;
    text.lines.push_back(std::move(line));
    append(tui_text::wrap_text(text, width));
  };
  const auto barred = [&](std::vector<tk::Line> lines) {
    tk::Text text;
    text.lines = std::move(lines);
    append(std::move(wrap_card_text(text, width, bar).rows));
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ToolGroupRow& row = members[i];
    if (i > 0) full_width(tk::Line{});
    if (const std::optional<std::string> prompt = subagent_prompt_arg(row.tool_name(), row.input())) {
      full_width(status_headline(tool_status_label(row.status()), theme.to_style(tool_status_token(row.status())),
                                 row_summary(row), theme, math));
      barred(plain_text_lines(*prompt, theme.to_style(ThemeToken::body)));
    } else if (row.status() == ToolCallStatus::Error) {
      full_width(status_headline("err", theme.to_style(ThemeToken::error), row_summary(row), theme, math));
      if (row.has_display()) {
        barred(group_row_result_lines(row, context));
      } else {
        barred({one_span("No result content", theme.to_style(ThemeToken::error))});
      }
    } else if (row.has_display()) {
      barred(group_row_result_lines(row, context));
    }
  }
  return tui_text::CachedBody::from_rows(std::move(out));
}

void ToolGroupCard::render_body(tk::Rect area, tk::Buffer& buffer, const CardRenderContext& context) const {
  if (context.has_cached_lines()) {
    render_body_common(context.cached_lines, context.cached_line_count, area, buffer, context, key());
    return;
  }
  count_wrap_computed();
  const tui_text::CachedBody body = wrap(area.width, theme_of(context), 0, context);
  render_body_common(body.rows.data(), body.rows.size(), area, buffer, context, key());
}

}  // namespace ow::cli::tui
