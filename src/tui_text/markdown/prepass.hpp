// Rewrites of markdown source ahead of the parser, for what the parser lacks: footnotes, and
// flanking rules for "$" math. Each keeps what it needs to map the parser's offsets back to
// the text it was given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui_text/math_unicode/code_mask.hpp"
#include "tui_text/rewritten.hpp"

namespace ow::tui_text {

// Offsets of a rewritten text back to the text it was made from. Copied runs map exactly;
// an inserted byte maps to where the next copied byte came from.
class OffsetMap {
 public:
  bool is_identity() const noexcept { return runs_.empty(); }
  // Runs arrive in output order.
  void add_copy(std::size_t output_start, std::size_t source_start, std::size_t length);
  std::size_t to_source(std::size_t output_offset) const noexcept;

 private:
  struct Run {
    std::size_t output_start = 0;
    std::size_t source_start = 0;
    std::size_t length = 0;
  };
  std::vector<Run> runs_;
};

// The sentinels that stand for a footnote reference "[^label]" in the rewritten text:
// "\x01^label\x02", the same length.
inline constexpr char kFootnoteOpen = '\x01';
inline constexpr char kFootnoteClose = '\x02';

struct FootnotePrepass {
  Rewritten text;
  OffsetMap map;  // identity when the text is unchanged
};

// Outside code: a definition line "[^label]: ..." (up to 3 spaces before it) becomes a plain
// paragraph where it stands, its continuation lines dedented by up to 4 columns, with a blank
// line before it; a reference "[^label]" whose label has a definition becomes the sentinels.
// A reference without a definition stays as written. A "[^label]:" after a block-quote or
// list marker or indentation gets a backslash, so it shows as written instead of vanishing as
// a link reference definition. Any \x01 or \x02 already in the text becomes \x03 first
// (every one of them is shown as U+FFFD anyway). A reference's label is ASCII letters,
// digits, "-", "." and "_" (not first) and non-ASCII characters, so the parser finds nothing
// to interpret between the sentinels; a definition's may be anything but brackets. Labels
// match ignoring ASCII case.
// `mask`, when given, is mask_code_regions(text), which the caller already has.
FootnotePrepass prepare_footnotes(std::string_view text, const CodeMask* mask = nullptr);

struct DollarPrepass {
  Rewritten text;
  // Sorted offsets in `text` of the inserted backslashes.
  std::vector<std::size_t> insertions;
};

// Pairs "$" and "$$" runs outside code the way flanking rules would, since the parser pairs
// any two: a run not escaped by a backslash may open when the character after it is not white
// space, and close when the one before it is not and no digit follows it; a closer pairs with
// the last unclosed opener of its length, within one block of non-blank lines. Only the
// outermost pairs stay: every dollar of any other run (unpaired, or inside a paired span) gets
// a backslash before it, which the parser reads as a literal "$"; the adapter drops it again
// where the parser shows text raw. Runs of three or more never pair; autolinks are skipped.
DollarPrepass pair_dollars(std::string_view text, const CodeMask* mask = nullptr);

// `insertions` offsets (sorted) back to the text before they were inserted.
std::size_t remove_insertions(const std::vector<std::size_t>& insertions, std::size_t offset) noexcept;

}  // namespace ow::tui_text
