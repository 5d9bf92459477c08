// Fuzzes the markdown adapter and renderer together. Byte 0 picks the table width (0: none)
// and whether math is on (its top bit); the rest is the text. Checks that every event's range
// lies inside the parsed text, that the output has one mark list per line, that every mark
// lies inside its line and names a link, and that no span holds a control character (C0 other
// than tab and line feed, DEL, C1) that could reach the terminal. The pre-parse passes run on
// the same text for crashes. md4c itself, which is not instrumented, also parses the text
// placed right before a guard page behind the adapter's padding, so that a read past the
// padding faults instead of going unseen.
#include <md4c.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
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

void parse_before_guard_page(std::string_view text) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t need = text.size() + tt::kParserPadding;
  const std::size_t pages = (need + page - 1) / page + 1;
  void* mapped = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  char* const memory = static_cast<char*>(mapped);
  mprotect(memory + (pages - 1) * page, page, PROT_NONE);
  char* const start = memory + (pages - 1) * page - need;
  std::memcpy(start, text.data(), text.size());
  std::memset(start + text.size(), 0, tt::kParserPadding);
  MD_PARSER parser{};
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_LATEXMATHSPANS;
  parser.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  parser.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
  parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
  parser.text = [](MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; };
  md_parse(start, static_cast<MD_SIZE>(text.size()), &parser, nullptr);
  munmap(mapped, pages * page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t width = data[0] & 0x7F;
  const bool math = (data[0] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string parsed = ow::base::utf8_lossy(text);
  parse_before_guard_page(parsed);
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
