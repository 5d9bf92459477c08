#include "tui_text/wrap/optimal_fit.hpp"

#include <algorithm>
#include <limits>

namespace ow::tui_text {

FitCost row_cost(std::size_t width, std::size_t target, bool last, bool single) noexcept {
  if (width > target) return {width - target, 1000};
  if (!last) {
    const std::uint64_t gap = target - width;
    return {0, 1000 + gap * gap};
  }
  // A short last word alone on its row.
  if (single && 4 * width < target) return {0, 1025};
  return {0, 1000};
}

namespace {

constexpr FitCost kUnset{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};

struct Choice {
  std::size_t from = 0;  // the first fragment of the row that ends here
  FitCost cost = kUnset;
};

// A run of a vector that may grow while the run is read: indexes, not pointers.
struct Run {
  const std::vector<std::size_t>* in = nullptr;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t operator[](std::size_t k) const { return (*in)[offset + k]; }
};

// For each query (ascending), the first candidate (ascending) that minimises cost(candidate,
// query), written to answer[query]. The matrix must be totally monotone: the first minimising
// candidate never moves left as the query moves right. Each level keeps its lists on top of
// `scratch` and pops them on return.
template <class Cost>
void smawk(Run queries, Run candidates, const Cost& cost, std::vector<std::size_t>& answer,
           std::vector<std::size_t>& scratch) {
  if (queries.size == 0) return;
  const std::size_t base = scratch.size();
  // Drop candidates that are no query's first minimum, keeping at most one per query.
  for (std::size_t k = 0; k < candidates.size; ++k) {
    const std::size_t c = candidates[k];
    while (scratch.size() > base) {
      const std::size_t q = queries[scratch.size() - base - 1];
      if (cost(scratch.back(), q) <= cost(c, q)) break;
      scratch.pop_back();
    }
    if (scratch.size() - base < queries.size) scratch.push_back(c);
  }
  const Run kept{&scratch, base, scratch.size() - base};
  const std::size_t odd_base = scratch.size();
  for (std::size_t k = 1; k < queries.size; k += 2) scratch.push_back(queries[k]);
  smawk(Run{&scratch, odd_base, scratch.size() - odd_base}, kept, cost, answer, scratch);
  // Each even query's minimum lies between its neighbours'.
  std::size_t at = 0;
  for (std::size_t k = 0; k < queries.size; k += 2) {
    const std::size_t q = queries[k];
    const std::size_t stop = k + 1 < queries.size ? answer[queries[k + 1]] : kept[kept.size - 1];
    std::size_t best = kept[at];
    FitCost best_cost = cost(best, q);
    while (kept[at] != stop && at + 1 < kept.size) {
      ++at;
      const FitCost c = cost(kept[at], q);
      if (c < best_cost) best = kept[at], best_cost = c;
    }
    answer[q] = best;
  }
  scratch.resize(base);
}

}  // namespace

std::vector<std::size_t> optimal_fit(std::span<const FitFragment> fragments, std::size_t first_target,
                                     std::size_t continuation_target) {
  const std::size_t n = fragments.size();
  if (n == 0) return {};
  first_target = std::max<std::size_t>(first_target, 1);
  continuation_target = std::max<std::size_t>(continuation_target, 1);

  std::vector<std::size_t> prefix(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + fragments[k].width + fragments[k].whitespace;
  const auto cost = [&](std::size_t i, std::size_t j) {
    const std::size_t width = prefix[j] - prefix[i] - fragments[j - 1].whitespace;
    std::size_t target = i == 0 ? first_target : continuation_target;
    // A first row of several fragments past its target is never forced: each piece fits a
    // row of its own, or is one that passes every target. Charged against the narrower
    // target, it never beats putting its widest piece alone on a continuation row, where a
    // list marker as wide as the indent would otherwise tie it.
    if (i == 0 && j > 1 && width > first_target) target = std::min(first_target, continuation_target);
    return row_cost(width, target, j == n, j - i == 1);
  };

  // best[j]: the cheapest layout of fragments [0, j) and where its last row starts.
  std::vector<Choice> best(n + 1);
  best[0] = {0, FitCost{}};
  // Rows starting past fragment 0 share one target, so M(i, j) = best[i] + cost(i, j) over
  // i >= 1 is a Monge matrix whose column minima the online search below finds; a row from
  // fragment 0 has its own target and is compared with each column's minimum on its own.
  std::vector<Choice> column(n + 1);
  const auto m = [&](std::size_t i, std::size_t j) { return best[i].cost + cost(i, j); };
  const auto finish = [&](std::size_t j) {
    const FitCost from_start = cost(0, j);
    best[j] = from_start <= column[j].cost ? Choice{0, from_start} : column[j];
  };
  finish(1);

  // The online column-minima search (Galil and Park's, as Eppstein simplified it): columns up
  // to `finished` are final; rows below `base` give no later minimum; columns up to
  // `tentative` hold the minima over rows base..finished.
  std::size_t finished = 1, base = 1, tentative = 1;
  std::vector<std::size_t> rows, cols, scratch, answer(n + 1, 0);
  while (finished < n) {
    const std::size_t i = finished + 1;
    if (i > tentative) {
      rows.clear();
      cols.clear();
      for (std::size_t r = base; r <= finished; ++r) rows.push_back(r);
      tentative = std::min(finished + rows.size(), n);
      for (std::size_t c = finished + 1; c <= tentative; ++c) cols.push_back(c);
      smawk(Run{&cols, 0, cols.size()}, Run{&rows, 0, rows.size()}, m, answer, scratch);
      for (const std::size_t c : cols) {
        const FitCost v = m(answer[c], c);
        if (v < column[c].cost) column[c] = {answer[c], v};
      }
    } else if (const FitCost diag = m(i - 1, i); diag < column[i].cost) {
      // Row i - 1 wins column i, so it beats every earlier row in every later column.
      column[i] = {i - 1, diag};
      base = i - 1;
      tentative = i;
    } else if (m(i - 1, tentative) < column[tentative].cost) {
      // Row i - 1 wins a tentative column: earlier rows cannot win any later one.
      base = i - 1;
      tentative = i;
    }
    finished = i;
    finish(i);
  }

  std::vector<std::size_t> ends;
  for (std::size_t j = n; j > 0; j = best[j].from) ends.push_back(j);
  std::reverse(ends.begin(), ends.end());
  return ends;
}

}  // namespace ow::tui_text
