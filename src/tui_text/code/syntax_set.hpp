// The process-wide set of highlighting syntaxes: per bundled tree-sitter grammar its highlight
// query, compiled once and shared read-only, with the query's capture names mapped to dotted
// scopes so that classify_scope makes every colour decision.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui_theme/token.hpp"

struct TSTree;

namespace ow::tui_text {

// The dotted scopes captures become; `none` paints `body`.
enum class ScopeId : std::uint8_t {
  none, keyword, keyword_operator, function, type, numeric, language_constant, character, string,
  comment, punctuation,
};
inline constexpr std::size_t kScopeCount = 11;

std::string_view scope_name(ScopeId scope) noexcept;

// What a query capture paints: a scope (possibly none, which resets to `body`), or nothing at
// all for captures that are not highlights (spell checking, private "_" captures).
std::optional<ScopeId> capture_scope(std::string_view capture) noexcept;

// The colour token of one dotted scope; only its leading atoms count.
tui_theme::ThemeToken classify_scope(std::string_view scope) noexcept;

struct HighlightSyntax;

// Compiles every bundled query, once per process, on a few threads; later calls return at
// once. Without it each syntax is compiled on its first use.
void prewarm_syntax_set();

// The tag as a file extension, else as a language name or alias (ASCII case-insensitive);
// nothing stands for the plain-text syntax.
const HighlightSyntax* find_syntax(std::optional<std::string_view> language);

std::string_view syntax_name(const HighlightSyntax& syntax) noexcept;

// Parsing and querying give up at this point in time: some grammars take seconds over hostile
// input (65,000 unmatched quotes, as deep a nesting) even within the size limits.
using HighlightDeadline = std::chrono::steady_clock::time_point;

// Parses `text` with a parser of the calling thread; `old` is a tree already edited to match
// the text, or null. Null when the deadline passed first.
TSTree* parse_code(const HighlightSyntax& syntax, std::string_view text, const TSTree* old,
                   HighlightDeadline deadline);

// The scope of each byte of text[from, to): the query's captures over that range, predicates
// evaluated, later patterns over earlier ones on the same node (a colourless capture never
// taking a colour away there), inner nodes over outer ones. ERROR nodes match no pattern
// of their own, so what no capture covers there stays `none`. Nothing when the deadline
// passed first.
std::optional<std::vector<ScopeId>> paint_scopes(const HighlightSyntax& syntax, const TSTree* tree,
                                                 std::string_view text, std::size_t from, std::size_t to,
                                                 HighlightDeadline deadline);

// How the set came out, per syntax: for tests and diagnostics.
struct SyntaxReport {
  std::string name;
  bool compiled = false;
  std::string error;                  // why the query did not compile
  std::vector<std::string> skipped_predicates;  // predicates and directives not evaluated
};
std::vector<SyntaxReport> syntax_reports();

}  // namespace ow::tui_text
