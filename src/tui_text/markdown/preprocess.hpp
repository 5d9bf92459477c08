// Text-to-text passes run on markdown before it is parsed, and the line tests they share.
// Each returns its input itself when nothing changes. Offsets are byte offsets on character
// boundaries; "white space" is the Unicode White_Space property unless a space is named.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tui_text/math_unicode/code_mask.hpp"
#include "tui_text/rewritten.hpp"

namespace ow::tui_text {

struct FenceLineKind {
  enum class Kind : std::uint8_t { Opening, Closing, Other };
  Kind kind = Kind::Other;
  FenceOpener opening;  // Opening only
  friend bool operator==(const FenceLineKind&, const FenceLineKind&) = default;
};

// With no fence open, a line of at most 3 spaces and a run of 3 or more backticks or tildes
// opens one. Against an open fence, a run of its character at least as long with only white
// space after it closes it.
FenceLineKind classify_fence_line(std::string_view line, std::optional<FenceOpener> open);

// At most 3 leading spaces, then only "=" or only "-" (at least one), trailing spaces, tabs
// and carriage returns aside.
bool is_setext_underline_pattern(std::string_view line);

// Drops an unfinished last line of "=" or "-" (no line feed after it yet), which would
// otherwise turn the line above into a heading, or itself into a rule, until it is complete.
Rewritten sanitize_streaming_markdown(std::string_view text);

// The next bare http or https URL at or after `from`, as (start, end). "https://" is looked
// for before "http://"; a URL stands at the start of the text, after white space or one of
// " ' ( * [ { ~, and not as a link destination (after "]("). Trailing punctuation is left
// out, but a ")" that closes a "(" inside the URL stays.
std::optional<std::pair<std::size_t, std::size_t>> find_next_bare_url(std::string_view text, std::size_t from);

// Appends `piece` with each bare URL in angle brackets; the piece is searched on its own.
void wrap_urls_in_segment(std::string_view piece, std::string& output);

// Bare URLs outside fenced blocks and inline code get angle brackets, so the parser reads them
// as autolinks.
Rewritten wrap_bare_urls_for_autolinking(std::string_view text);

// Escapes each single "~" outside code, math, HTML and URLs, so that it shows as a tilde
// instead of taking part in strikethrough. With `math`, \( \) \[ \] delimiters are normalised
// first. A text without "~" is returned as it is.
Rewritten normalize_user_prompt_markdown(std::string_view text, bool math);

struct LineCommentScan {
  enum class Kind : std::uint8_t { Complete, OpenComment, Unterminated };
  Kind kind = Kind::Complete;
  std::string cleaned;
  std::size_t offset = 0;  // Unterminated: where its "<!--" stands in the whole text
  friend bool operator==(const LineCommentScan&, const LineCommentScan&) = default;
};

// One line (of the whole text, at `offset`) without its complete comments; a comment left
// open is OpenComment when `after` (the text after the line) closes it, else Unterminated.
LineCommentScan strip_comments_in_line(std::string_view line, std::size_t offset, std::string_view after);

// Removes HTML comments outside fenced code; runs of blank lines (and lines that held only
// comments) shrink to one, none before the first written line or after the last. A "<!--"
// that is never closed is no comment: it and the rest of the text stay.
Rewritten strip_html_comments(std::string_view text);

}  // namespace ow::tui_text
