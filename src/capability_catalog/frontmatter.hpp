// The front-matter block that opens facet, skill and template files: an opening "---" line,
// YAML up to the closing "---" line, then the body. One splitter for all of them, so that a
// file reads the same whichever loader sees it.
#pragma once

#include <optional>
#include <string_view>

namespace ow::capability_catalog {

struct FrontMatterSplit {
  std::string_view yaml;   // the text between the opening and the closing line
  std::string_view body;   // everything after the closing line's LF, verbatim
  friend bool operator==(const FrontMatterSplit&, const FrontMatterSplit&) = default;
};

// What follows an opening line of exactly "---" LF or "---" CR LF at the very start of the
// text; nothing when the text opens otherwise (a byte-order mark, a blank, four dashes).
std::optional<std::string_view> strip_frontmatter_open(std::string_view text);

// `text` is what follows the opening line. The closing line is the first whose content, after
// removing its LF and then one CR before that LF, is exactly "---"; a last line without LF
// counts only when it is exactly "---" (no CR is dropped there). Nothing when no line closes.
std::optional<FrontMatterSplit> split_at_frontmatter_close(std::string_view text);

}  // namespace ow::capability_catalog
