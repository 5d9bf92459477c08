// The markdown parser's output as a flat list of events in CommonMark order: containers open
// and close, leaf content arrives between them. The renderer walks this list once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ow::tui_text {

enum class MdTag : std::uint8_t {
  Paragraph,
  Heading,  // `number`: level 1-6
  BlockQuote,
  CodeBlock,  // `text`: the whole info string, when `flag` says there is one
  HtmlBlock,
  List,  // `flag`: ordered; `number`: the first ordinal of an ordered list
  Item,
  Table,
  TableHead,  // holds cells directly, no row
  TableRow,
  TableCell,
  Emphasis,
  Strong,
  Strikethrough,
  Link,   // `text`: the destination
  Image,  // `text`: the destination
};

enum class MdEventKind : std::uint8_t {
  Start,
  End,
  Text,         // entities decoded; inside a code block, the block's whole content
  Code,         // an inline code span's content, line breaks as spaces
  InlineMath,   // the content between "$" and "$"
  DisplayMath,  // the content between "$$" and "$$"
  Html,         // one line of an HTML block, with its line feed
  InlineHtml,
  FootnoteReference,  // `text`: the label
  SoftBreak,
  HardBreak,
  Rule,
  TaskListMarker,  // `flag`: checked
};

struct MdEvent {
  MdEventKind kind = MdEventKind::Text;
  MdTag tag = MdTag::Paragraph;  // Start and End only
  bool flag = false;
  std::uint64_t number = 0;
  std::string text;
  // Byte range in the parsed text of what the event shows: content events cover their
  // source (code and math spans with their delimiters); containers, breaks and rules have
  // an empty range.
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const MdEvent&, const MdEvent&) = default;
};

}  // namespace ow::tui_text
