// Fuzzes the markdown adapter and renderer together. Byte 0 picks the table width (0: none)
// and whether math is on (its top bit); the rest is the text. Checks that every event's range
// lies inside the parsed text, that the output has one mark list per line, that every mark
// lies inside its line and names a link, and that no span holds a control character (C0 other
// than tab and line feed, DEL, C1) that could reach the terminal. The pre-parse passes run on
// the same text for crashes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_text/code/plain_code.hpp"
#include "tui_text/markdown/md_events.hpp"
#include "tui_text/markdown/preprocess.hpp"
#include "tui_text/markdown/renderer.hpp"

namespace {

namespace tui = ow::tui;
namespace tt = ow::tui_text;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  __builtin_trap();
}

tui::Style colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  tui::Style style;
  style.fg = tui::Color::rgb(r, g, b);
  return style;
}

const tt::MarkdownStyles& styles() {
  static const tt::MarkdownStyles s = [] {
    tt::MarkdownStyles out;
    out.body = colour(1, 1, 1);
    out.accent = colour(2, 2, 2);
    out.muted = colour(3, 3, 3);
    out.code_inline = colour(4, 4, 4);
    out.link = colour(5, 5, 5);
    out.link.add_modifier.insert(tui::Modifier::kUnderlined);
    out.chip = &colour;
    out.code = [](std::string_view code, std::optional<std::string_view>, bool) {
      return tt::plain_code_lines(code, colour(1, 1, 1));
    };
    return out;
  }();
  return s;
}

void check_safe(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const tui::DecodedChar d = tui::decode_char(text, pos);
    const char32_t c = d.code_point;
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) fail("control character in a span");
    pos += d.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t width = data[0] & 0x7F;
  const bool math = (data[0] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string parsed = ow::base::utf8_lossy(text);
  for (const tt::MdEvent& e : tt::parse_markdown_events(text)) {
    if (e.start > e.end || e.end > parsed.size()) fail("event range outside the text");
  }

  const tt::MarkdownOutput out =
      tt::render_markdown_styled(text, styles(), width == 0 ? std::nullopt : std::optional<std::size_t>(width), math);
  if (out.marks.size() != out.text.lines.size()) fail("mark lists and lines differ in number");
  for (std::size_t i = 0; i < out.text.lines.size(); ++i) {
    const std::size_t chars = out.text.lines[i].char_count();
    for (const tt::LinkMark& mark : out.marks[i]) {
      if (mark.start >= mark.end || mark.end > chars) fail("mark outside its line");
      if (mark.link >= out.links.size()) fail("mark names no link");
    }
    for (const tui::Span& span : out.text.lines[i].spans) check_safe(span.content);
  }
  for (const tt::MarkdownLink& link : out.links) {
    check_safe(link.text);
    check_safe(link.url);
  }

  (void)tt::normalize_user_prompt_markdown(text, math);
  (void)tt::strip_html_comments(text);
  (void)tt::sanitize_streaming_markdown(text);
  return 0;
}
