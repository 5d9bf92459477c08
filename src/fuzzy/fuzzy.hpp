// Fuzzy matching of typed queries against labels. A query is split at white space into terms;
// every term must match the text as a subsequence, ignoring case, with letters folded to their
// base letter one character to one (é matches e), so the positions returned are character
// indexes into the original text. Scores follow the usual fzf/nucleo weights: matched
// characters, bonuses at word boundaries ("/,:;|" and white space delimit words) and for runs,
// penalties for gaps; no bonus for matching at the very start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ow::fuzzy {

// [start, end) in characters.
struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Characters (code points) of UTF-8 text; invalid bytes count one each.
std::size_t char_count(std::string_view text) noexcept;

// One character folded for matching: lower case, marks stripped, the first code point kept.
char32_t fold_char(char32_t c) noexcept;

// A query split into folded terms. Built once per query, used for every candidate.
class Pattern {
 public:
  Pattern() = default;
  explicit Pattern(std::string_view query);
  // True when there is no term (the empty query, or one of only white space): it matches
  // everything with score 0.
  bool empty() const noexcept { return terms_.empty(); }
  const std::string& text() const noexcept { return text_; }
  std::size_t term_count() const noexcept { return terms_.size(); }

 private:
  friend class Matcher;
  std::string text_;
  std::vector<std::u32string> terms_;
};

// The scoring engine with its scratch buffers; reuse one per thread so that matching a large
// list allocates only while the buffers grow.
class Matcher {
 public:
  // The total score of all terms, or none when a term does not match. Appends the matched
  // character indexes of every term to `positions` when given (unsorted across terms, may
  // repeat). An empty pattern matches with score 0 and no positions.
  std::optional<std::uint32_t> match(const Pattern& pattern, std::string_view text,
                                     std::vector<std::uint32_t>* positions = nullptr);

 private:
  bool load(std::string_view text);
  std::optional<std::uint32_t> match_term(const std::u32string& term, std::vector<std::uint32_t>* positions);

  std::vector<char32_t> folded_;
  std::vector<std::uint8_t> classes_;
  std::vector<std::int32_t> score_, run_;  // term × text matrices, row-major
  std::vector<std::int32_t> back_;  // the previous term character's column
};

// Sorts, de-duplicates and merges positions into ranges (a position equal to the previous
// range's end extends it), then clips them to `clip_chars` when given: a range starting at or
// past it is dropped, one ending past it is cut.
std::vector<Range> merge_positions(std::vector<std::uint32_t>& positions,
                                   std::optional<std::size_t> clip_chars = std::nullopt);

struct Scored {
  std::size_t index = 0;
  std::uint32_t score = 0;
  std::vector<Range> ranges;
  friend bool operator==(const Scored&, const Scored&) = default;
};

// Every text that matches the query. With an empty query: all of them, score 0, no ranges, in
// list order. Otherwise ranked by score, highest first, ties by lower index. `clip_chars`, when
// not empty, gives per text the label length its ranges are clipped to.
std::vector<Scored> filter(std::string_view query, std::span<const std::string_view> texts,
                           std::span<const std::size_t> clip_chars = {});

// The ranking alone: stable, score descending, then index ascending.
void rank(std::vector<Scored>& results);

}  // namespace ow::fuzzy
