// The one selection list of an open typeahead: the candidates, the query, the ranked matches
// with their character ranges, and the selection. Lists above `kSyncFilterLimit` candidates
// are matched off the render loop (`match_typeahead_candidates`) and their result handed in
// with `replace_matches`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/prompt_typeahead/active/types.hpp"
#include "fuzzy/fuzzy.hpp"

namespace ow::cli::tui::prompt_typeahead {

// The largest list refiltered on the keystroke; longer ones go to a background match.
inline constexpr std::size_t kSyncFilterLimit = 256;

struct TypeaheadMatch {
  std::vector<fuzzy::Range> ranges;  // of the label, ascending, merged
  std::size_t item_index = 0;
  std::uint32_t score = 0;
  friend bool operator==(const TypeaheadMatch&, const TypeaheadMatch&) = default;
};

class TypeaheadFilter {
 public:
  TypeaheadFilter() = default;
  explicit TypeaheadFilter(std::string_view query);
  // Rebuilds the pattern only when the text changed.
  void set_query(std::string_view query);
  const std::string& query() const noexcept { return pattern_.text(); }
  // An empty query matches with score 0 and no ranges. `clip_chars` is the label's length
  // when the matched text is longer than the label.
  std::optional<TypeaheadMatch> match_item(std::string_view text, std::size_t item_index,
                                           std::optional<std::size_t> clip_chars = std::nullopt);

 private:
  fuzzy::Pattern pattern_;
  fuzzy::Matcher matcher_;
  std::vector<std::uint32_t> positions_;
};

// Ranks: stable, score descending, ties by item index.
void rank_matches(std::vector<TypeaheadMatch>& matches);

class FuzzyPickList {
 public:
  // No items. Out of line: as a default member initialiser, the items' make_shared would be
  // instantiated in every file that includes this.
  FuzzyPickList();
  using Items = std::vector<types::PromptTypeaheadCandidate>;
  FuzzyPickList(Items items, std::string query);

  void set_query(std::string_view query) { query_ = query; }
  // Matches every item against the query; ranked unless the query is empty; selects the first.
  void refilter();
  // Takes matches made elsewhere, keeping the selected item when it is still listed.
  void replace_matches(std::vector<TypeaheadMatch> matches);
  void select_next();
  void select_previous();
  // Selects the first match showing the item; true when none does (selection unchanged).
  bool select_item(std::size_t item_index);
  // Sets the selected row directly (a mouse pick); out of range clears it.
  void select_row(std::optional<std::size_t> row);

  const types::PromptTypeaheadCandidate* selected_item() const;
  std::optional<std::size_t> selected_item_index() const;

  const Items& items() const noexcept { return *items_; }
  // The candidates are fixed once built; a background match shares them instead of a copy.
  const std::shared_ptr<const Items>& shared_items() const noexcept { return items_; }
  const std::string& query() const noexcept { return query_; }
  const std::vector<TypeaheadMatch>& matches() const noexcept { return matches_; }
  std::optional<std::size_t> selected() const noexcept { return selected_; }

 private:
  std::optional<std::size_t> selected_;
  std::shared_ptr<const Items> items_;  // never null
  std::string query_;
  std::vector<TypeaheadMatch> matches_;
  TypeaheadFilter filter_;
};

// The background match: every candidate's match text against the query, ranges clipped to
// the label, ranked as `refilter` ranks. The result carries the request's generation so that
// a late answer for an older query can be dropped.
struct TypeaheadMatchRequest {
  std::string query;
  std::shared_ptr<const FuzzyPickList::Items> candidates;
  std::uint64_t generation = 0;
};
struct TypeaheadMatchResult {
  std::uint64_t generation = 0;
  std::vector<TypeaheadMatch> matches;
  friend bool operator==(const TypeaheadMatchResult&, const TypeaheadMatchResult&) = default;
};
TypeaheadMatchResult typeahead_match_task(const TypeaheadMatchRequest& request);

}  // namespace ow::cli::tui::prompt_typeahead
