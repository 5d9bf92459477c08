// Choosing where a run of fragments breaks into rows: the break set of least total cost,
// found with the SMAWK column-minima search in linear time.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ow::tui_text {

struct FitFragment {
  std::size_t width = 0;       // the fragment's text
  std::size_t whitespace = 0;  // its trailing spaces, shown only when another fragment follows
};

// The cost of a row, compared by overflow first: a row one column past its target costs more
// than any layout that keeps within its targets, so rows overflow only where a single piece
// cannot fit. Within that, 1000 per row plus the squared gap of every row but the last.
struct FitCost {
  std::uint64_t overflow = 0;  // columns past the targets
  std::uint64_t rest = 0;

  friend constexpr FitCost operator+(FitCost a, FitCost b) noexcept {
    return {a.overflow + b.overflow, a.rest + b.rest};
  }
  friend constexpr auto operator<=>(const FitCost&, const FitCost&) = default;
};

// One row of `width` columns whose target is `target`; `last` for the row that ends the run,
// `single` when it holds one fragment.
FitCost row_cost(std::size_t width, std::size_t target, bool last, bool single) noexcept;

// The end (one past the last fragment) of each row, ascending and ending with the fragment
// count; empty for no fragments. The first row's target is `first_target`, every later row's
// `continuation_target`, each at least 1; a first row of several fragments that passes its
// target has its overflow counted against the narrower of the two. A row is then wider than
// its target only when one fragment alone is.
//
// Ties: among break sets of equal least cost, each row, read from the end, starts at the
// earliest fragment that keeps the cost least, so later rows come out as long as possible.
std::vector<std::size_t> optimal_fit(std::span<const FitFragment> fragments, std::size_t first_target,
                                     std::size_t continuation_target);

}  // namespace ow::tui_text
