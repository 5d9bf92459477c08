// md4c reshaped into the event list: text inside a code span or math span becomes one event,
// entities are decoded, task markers follow their item, the row inside a table head is
// dropped, and the two pre-passes make up for what md4c lacks (footnote references, and "$"
// pairing with flanking rules). md4c's text pointers point into the buffer it parses, so an
// offset is the pointer minus the buffer start, mapped back through the pre-passes.
#include "tui_text/markdown/md_events.hpp"

#include <md4c.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "tui_text/markdown/entities.hpp"
#include "tui_text/markdown/prepass.hpp"

namespace ow::tui_text {

namespace {

constexpr unsigned kFlags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_LATEXMATHSPANS;
constexpr std::string_view kMdEventsReplacement = "\xEF\xBF\xBD";

bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Adapter {
 public:
  // Both passes read the same code mask unless the first one changed the text.
  explicit Adapter(std::string_view source)
      : mask_(needs_mask(source) ? mask_code_regions(source) : CodeMask{}),
        footnotes_(prepare_footnotes(source, &mask_)),
        dollars_(pair_dollars(footnotes_.text.view(), footnotes_.text.is_changed() ? nullptr : &mask_)),
        buffer_(padded(dollars_.text.view())),
        parsed_(buffer_.data(), dollars_.text.view().size()) {
    events_.reserve(parsed_.size() / 8 + 4);
  }

  std::vector<MdEvent> run() {
    MD_PARSER parser{};
    parser.flags = kFlags;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      return static_cast<Adapter*>(self)->enter_block(type, detail);
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* self) {
      return static_cast<Adapter*>(self)->leave_block(type);
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
      return static_cast<Adapter*>(self)->enter_span(type, detail);
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* self) {
      return static_cast<Adapter*>(self)->leave_span(type);
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
      return static_cast<Adapter*>(self)->text(type, text, size);
    };
    md_parse(parsed_.data(), static_cast<MD_SIZE>(parsed_.size()), &parser, this);
    flush_text();
    return std::move(events_);
  }

 private:
  // What consecutive text pieces are being gathered into.
  enum class Gather : std::uint8_t { None, Text, InlineHtml, CodeSpan, Math, DisplayMath, CodeBlock, HtmlLine };

  // ---- offsets ----

  std::optional<std::size_t> offset_of(const MD_CHAR* p) const noexcept {
    // md4c's own literals (line breaks, spaces) lie elsewhere.
    const auto base = reinterpret_cast<std::uintptr_t>(parsed_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (at < base || at - base > parsed_.size()) return std::nullopt;
    return static_cast<std::size_t>(at - base);
  }

  std::size_t to_source(std::size_t parsed_offset) const noexcept {
    return footnotes_.map.to_source(remove_insertions(dollars_.insertions, parsed_offset));
  }
  std::size_t to_source_end(std::size_t parsed_end) const noexcept {
    if (parsed_end == 0) return to_source(0);
    return to_source(parsed_end - 1) + 1;
  }

  // The bytes of a piece as the source had them: without the backslashes the "$" pass
  // inserted (md4c shows them only where it does not read escapes: autolinks, HTML, code),
  // and in raw contexts with the footnote sentinels turned back into brackets.
  void append_raw(std::string& out, const MD_CHAR* p, std::size_t size, bool restore_brackets) const {
    const std::optional<std::size_t> at = offset_of(p);
    const std::size_t first = out.size();
    if (!at || dollars_.insertions.empty()) {
      out.append(p, size);
    } else {
      auto ins = std::lower_bound(dollars_.insertions.begin(), dollars_.insertions.end(), *at);
      std::size_t cursor = *at;
      for (; ins != dollars_.insertions.end() && *ins < *at + size; ++ins) {
        out.append(parsed_.substr(cursor, *ins - cursor));
        cursor = *ins + 1;
      }
      out.append(parsed_.substr(cursor, *at + size - cursor));
    }
    if (restore_brackets && !footnotes_.map.is_identity()) {
      for (std::size_t i = first; i < out.size(); ++i) {
        if (out[i] == kFootnoteOpen) out[i] = '[';
        if (out[i] == kFootnoteClose) out[i] = ']';
      }
    }
  }

  void note_range(const MD_CHAR* p, std::size_t size) {
    if (const std::optional<std::size_t> at = offset_of(p)) note_parsed_range(*at, *at + size);
  }

  bool holds_insertion(const MD_CHAR* p, std::size_t size) const noexcept {
    const std::vector<std::size_t>& ins = dollars_.insertions;
    if (ins.empty()) return false;
    const std::optional<std::size_t> at = offset_of(p);
    if (!at) return false;
    const auto first = std::lower_bound(ins.begin(), ins.end(), *at);
    return first != ins.end() && *first < *at + size;
  }

  // ---- attributes ----

  std::string attribute(const MD_ATTRIBUTE& attr) const {
    std::string out;
    if (attr.size == 0 || attr.text == nullptr) return out;
    if (attr.substr_offsets == nullptr) {
      append_raw(out, attr.text, attr.size, true);
      return out;
    }
    for (std::size_t i = 0; attr.substr_offsets[i] < attr.size; ++i) {
      const MD_OFFSET from = attr.substr_offsets[i];
      const MD_OFFSET to = attr.substr_offsets[i + 1];
      switch (attr.substr_types[i]) {
        case MD_TEXT_ENTITY:
          append_entity(out, std::string_view(attr.text + from, to - from));
          break;
        case MD_TEXT_NULLCHAR:
          out.append(kMdEventsReplacement);
          break;
        default:
          append_raw(out, attr.text + from, to - from, true);
          break;
      }
    }
    return out;
  }

  // ---- events ----

  MdEvent& push(MdEventKind kind, MdTag tag = MdTag::Paragraph) {
    MdEvent& e = events_.emplace_back();
    e.kind = kind;
    e.tag = tag;
    e.start = e.end = last_end_ == 0 ? 0 : to_source_end(last_end_);
    return e;
  }
  void start(MdTag tag) { push(MdEventKind::Start, tag); }
  void end(MdTag tag) { push(MdEventKind::End, tag); }

  void begin_gather(Gather kind) {
    if (gather_ != kind) flush_text();
    gather_ = kind;
  }

  // Emits what has been gathered, if anything.
  void flush_text() {
    const Gather kind = gather_;
    gather_ = Gather::None;
    if (kind == Gather::None) return;
    const bool empty = gathered_.empty();
    if (empty && kind != Gather::CodeSpan && kind != Gather::Math && kind != Gather::DisplayMath) {
      gather_has_range_ = false;
      gather_end_ = 0;
      return;
    }
    MdEventKind event_kind = MdEventKind::Text;
    switch (kind) {
      case Gather::InlineHtml: event_kind = MdEventKind::InlineHtml; break;
      case Gather::CodeSpan: event_kind = MdEventKind::Code; break;
      case Gather::Math: event_kind = MdEventKind::InlineMath; break;
      case Gather::DisplayMath: event_kind = MdEventKind::DisplayMath; break;
      case Gather::HtmlLine: event_kind = MdEventKind::Html; break;
      default: break;
    }
    std::size_t from = gather_has_range_ ? gather_start_ : last_end_;
    std::size_t to = gather_has_range_ ? gather_end_ : last_end_;
    if (kind == Gather::CodeSpan || kind == Gather::Math || kind == Gather::DisplayMath) {
      widen(from, to, kind == Gather::CodeSpan ? '`' : '$', kind == Gather::CodeSpan ? parsed_.size() : 2);
    }
    if (in_table_cell_ && (kind == Gather::CodeSpan || kind == Gather::Math || kind == Gather::DisplayMath)) {
      unescape_pipes(gathered_);
    }
    MdEvent& e = events_.emplace_back();
    e.kind = event_kind;
    e.text = std::move(gathered_);
    e.start = to_source(from);
    e.end = std::max(e.start, to_source_end(to));
    gathered_.clear();
    gather_has_range_ = false;
    gather_end_ = 0;
  }

  // A table row is cut at its pipes before anything inside it is read, so "\|" is a pipe
  // even inside code; md4c keeps the backslash there.
  static void unescape_pipes(std::string& text) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '|') continue;
      text[out++] = text[i];
    }
    text.resize(out);
  }

  // Grows [from, to) over the white space and delimiter runs around a span's content.
  void widen(std::size_t& from, std::size_t& to, char delimiter, std::size_t most) const noexcept {
    std::size_t a = from;
    while (a > 0 && is_ascii_space(parsed_[a - 1]) && parsed_[a - 1] != '\n') --a;
    std::size_t run = 0;
    while (a > 0 && parsed_[a - 1] == delimiter && run < most) --a, ++run;
    if (run > 0) from = a;
    std::size_t b = to;
    while (b < parsed_.size() && is_ascii_space(parsed_[b]) && parsed_[b] != '\n') ++b;
    run = 0;
    while (b < parsed_.size() && parsed_[b] == delimiter && run < most) ++b, ++run;
    if (run > 0) to = b;
  }

  // Normal text, with footnote sentinels split off into references. A piece without the
  // inserted backslashes is exactly the text the footnote pass produced at that place.
  void gather_normal(const MD_CHAR* p, std::size_t size) {
    if (footnotes_.map.is_identity() && !holds_insertion(p, size)) {
      append_text(std::string_view(p, size), p, size);
      return;
    }
    std::string piece;
    append_raw(piece, p, size, false);
    const std::optional<std::size_t> at = offset_of(p);
    const std::size_t origin = at ? remove_insertions(dollars_.insertions, *at) : 0;
    const auto segment = [&](std::size_t from, std::size_t to) {
      if (from >= to) return;
      begin_gather(Gather::Text);
      const std::size_t first = gathered_.size();
      gathered_.append(piece, from, to - from);
      for (std::size_t i = first; i < gathered_.size(); ++i) {
        if (gathered_[i] == kFootnoteOpen) gathered_[i] = '[';
        if (gathered_[i] == kFootnoteClose) gathered_[i] = ']';
      }
      if (at) note_parsed_range(parsed_of(origin + from), parsed_of_end(origin + to));
    };
    std::size_t cursor = 0;
    while (cursor < piece.size()) {
      const std::size_t open = piece.find(kFootnoteOpen, cursor);
      const std::size_t close = open == std::string::npos ? std::string::npos : piece.find(kFootnoteClose, open);
      if (close == std::string::npos || close < open + 2 || piece[open + 1] != '^') {
        segment(cursor, piece.size());
        break;
      }
      segment(cursor, open);
      flush_text();
      MdEvent& e = events_.emplace_back();
      e.kind = MdEventKind::FootnoteReference;
      e.text = piece.substr(open + 2, close - open - 2);
      if (at) {
        e.start = footnotes_.map.to_source(origin + open);
        e.end = footnotes_.map.to_source(origin + close) + 1;
        last_end_ = parsed_of_end(origin + close + 1);
      }
      cursor = close + 1;
    }
  }

  void append_text(std::string_view text, const MD_CHAR* p, std::size_t size) {
    if (text.empty()) return;
    begin_gather(Gather::Text);
    gathered_.append(text);
    note_range(p, size);
  }

  // The parsed offset of a byte of the footnote pass's output: each backslash inserted before
  // it moves it one on.
  std::size_t parsed_of(std::size_t offset) const noexcept {
    const std::vector<std::size_t>& ins = dollars_.insertions;
    std::size_t lo = 0;
    std::size_t hi = ins.size();
    while (lo < hi) {  // insertions j with ins[j] - j <= offset come first
      const std::size_t mid = lo + (hi - lo) / 2;
      if (ins[mid] - mid <= offset) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return offset + lo;
  }
  std::size_t parsed_of_end(std::size_t end) const noexcept { return end == 0 ? 0 : parsed_of(end - 1) + 1; }

  void note_parsed_range(std::size_t from, std::size_t to) {
    if (!gather_has_range_) {
      gather_start_ = from;
      gather_has_range_ = true;
    }
    gather_end_ = std::max(gather_end_, to);
    last_end_ = to;
  }

  // ---- md4c callbacks ----

  int enter_block(MD_BLOCKTYPE type, void* detail) {
    flush_text();
    switch (type) {
      case MD_BLOCK_QUOTE: start(MdTag::BlockQuote); break;
      case MD_BLOCK_UL: start(MdTag::List); break;
      case MD_BLOCK_OL: {
        MdEvent& e = push(MdEventKind::Start, MdTag::List);
        e.flag = true;
        e.number = static_cast<const MD_BLOCK_OL_DETAIL*>(detail)->start;
        break;
      }
      case MD_BLOCK_LI: {
        start(MdTag::Item);
        const auto* li = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
        if (li->is_task) push(MdEventKind::TaskListMarker).flag = li->task_mark == 'x' || li->task_mark == 'X';
        break;
      }
      case MD_BLOCK_HR: push(MdEventKind::Rule); break;
      case MD_BLOCK_H:
        push(MdEventKind::Start, MdTag::Heading).number = static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level;
        break;
      case MD_BLOCK_CODE: {
        const auto* code = static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
        std::string info = code->fence_char == 0 ? std::string() : attribute(code->info);
        MdEvent& e = push(MdEventKind::Start, MdTag::CodeBlock);
        e.flag = !info.empty();
        e.text = std::move(info);
        in_code_block_ = true;
        break;
      }
      case MD_BLOCK_HTML: start(MdTag::HtmlBlock); in_html_block_ = true; break;
      case MD_BLOCK_P: start(MdTag::Paragraph); break;
      case MD_BLOCK_TABLE: start(MdTag::Table); break;
      case MD_BLOCK_THEAD: start(MdTag::TableHead); in_table_head_ = true; break;
      case MD_BLOCK_TR: if (!in_table_head_) start(MdTag::TableRow); break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: start(MdTag::TableCell); in_table_cell_ = true; break;
      default: break;  // the document and the table body
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type) {
    flush_text();
    switch (type) {
      case MD_BLOCK_QUOTE: end(MdTag::BlockQuote); break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: end(MdTag::List); break;
      case MD_BLOCK_LI: end(MdTag::Item); break;
      case MD_BLOCK_H: end(MdTag::Heading); break;
      case MD_BLOCK_CODE: end(MdTag::CodeBlock); in_code_block_ = false; break;
      case MD_BLOCK_HTML: end(MdTag::HtmlBlock); in_html_block_ = false; break;
      case MD_BLOCK_P: end(MdTag::Paragraph); break;
      case MD_BLOCK_TABLE: end(MdTag::Table); break;
      case MD_BLOCK_THEAD: end(MdTag::TableHead); in_table_head_ = false; break;
      case MD_BLOCK_TR: if (!in_table_head_) end(MdTag::TableRow); break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: end(MdTag::TableCell); in_table_cell_ = false; break;
      default: break;
    }
    return 0;
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    flush_text();
    switch (type) {
      case MD_SPAN_EM: start(MdTag::Emphasis); break;
      case MD_SPAN_STRONG: start(MdTag::Strong); break;
      case MD_SPAN_DEL: start(MdTag::Strikethrough); break;
      case MD_SPAN_A:
        push(MdEventKind::Start, MdTag::Link).text = attribute(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href);
        break;
      case MD_SPAN_IMG:
        push(MdEventKind::Start, MdTag::Image).text = attribute(static_cast<const MD_SPAN_IMG_DETAIL*>(detail)->src);
        break;
      case MD_SPAN_CODE: gather_ = Gather::CodeSpan; break;
      case MD_SPAN_LATEXMATH: gather_ = Gather::Math; break;
      case MD_SPAN_LATEXMATH_DISPLAY: gather_ = Gather::DisplayMath; break;
      default: break;
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_CODE:
      case MD_SPAN_LATEXMATH:
      case MD_SPAN_LATEXMATH_DISPLAY:
        if (gather_ == Gather::None) {
          gather_ = type == MD_SPAN_CODE        ? Gather::CodeSpan
                    : type == MD_SPAN_LATEXMATH ? Gather::Math
                                                : Gather::DisplayMath;
        }
        flush_text();
        return 0;
      default:
        break;
    }
    flush_text();
    switch (type) {
      case MD_SPAN_EM: end(MdTag::Emphasis); break;
      case MD_SPAN_STRONG: end(MdTag::Strong); break;
      case MD_SPAN_DEL: end(MdTag::Strikethrough); break;
      case MD_SPAN_A: end(MdTag::Link); break;
      case MD_SPAN_IMG: end(MdTag::Image); break;
      default: break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, const MD_CHAR* p, MD_SIZE size) {
    if (in_code_block_) {
      gather_ = Gather::CodeBlock;
      append_raw(gathered_, p, size, true);
      note_range(p, size);
      return 0;
    }
    if (in_html_block_) {
      gather_ = Gather::HtmlLine;
      append_raw(gathered_, p, size, true);
      note_range(p, size);
      if (size > 0 && p[size - 1] == '\n') flush_text();
      return 0;
    }
    if (gather_ == Gather::CodeSpan || gather_ == Gather::Math || gather_ == Gather::DisplayMath) {
      if (type == MD_TEXT_NULLCHAR) {
        gathered_.append(kMdEventsReplacement);
      } else {
        append_raw(gathered_, p, size, true);
      }
      note_range(p, size);
      return 0;
    }
    switch (type) {
      case MD_TEXT_NULLCHAR:
        append_text(kMdEventsReplacement, p, size);
        break;
      case MD_TEXT_ENTITY: {
        std::string decoded;
        append_entity(decoded, std::string_view(p, size));
        append_text(decoded, p, size);
        break;
      }
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR:
        flush_text();
        push(type == MD_TEXT_BR ? MdEventKind::HardBreak : MdEventKind::SoftBreak);
        break;
      case MD_TEXT_HTML:
        begin_gather(Gather::InlineHtml);
        append_raw(gathered_, p, size, true);
        note_range(p, size);
        break;
      default:
        gather_normal(p, size);
        break;
    }
    return 0;
  }

  // md4c 0.4.8 reads past the end of its input in places (one byte after a link destination
  // followed by a tab at the very end, and on through memory when that byte is ")"), so it
  // parses a copy that ends in bytes it cannot mistake for markdown.
  static std::string padded(std::string_view text) {
    std::string out;
    out.reserve(text.size() + kParserPadding);
    out.append(text);
    out.append(kParserPadding, '\0');
    return out;
  }

  static bool needs_mask(std::string_view text) {
    return text.find("[^") != std::string_view::npos || text.find('$') != std::string_view::npos;
  }

  CodeMask mask_;
  FootnotePrepass footnotes_;
  DollarPrepass dollars_;
  std::string buffer_;
  std::string_view parsed_;
  std::vector<MdEvent> events_;

  Gather gather_ = Gather::None;
  std::string gathered_;
  bool gather_has_range_ = false;
  std::size_t gather_start_ = 0;
  std::size_t gather_end_ = 0;
  std::size_t last_end_ = 0;  // parsed offset after the last piece that had one

  bool in_code_block_ = false;
  bool in_html_block_ = false;
  bool in_table_head_ = false;
  bool in_table_cell_ = false;
};

}  // namespace

std::vector<MdEvent> parse_markdown_events(std::string_view text) {
  std::string lossy;
  if (!base::is_valid_utf8(text)) {
    lossy = base::utf8_lossy(text);
    text = lossy;
  }
  if (text.size() > std::numeric_limits<MD_SIZE>::max()) {
    // Far beyond what any caller parses; shown as one paragraph rather than cut.
    std::vector<MdEvent> events(3);
    events[0].kind = MdEventKind::Start;
    events[1].text = std::string(text);
    events[1].end = text.size();
    events[2].kind = MdEventKind::End;
    return events;
  }
  return Adapter(text).run();
}

}  // namespace ow::tui_text
