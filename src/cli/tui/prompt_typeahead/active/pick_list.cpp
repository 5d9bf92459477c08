#include "cli/tui/prompt_typeahead/active/pick_list.hpp"

#include <algorithm>

namespace ow::cli::tui::prompt_typeahead {

TypeaheadFilter::TypeaheadFilter(std::string_view query) : pattern_(query) {}

void TypeaheadFilter::set_query(std::string_view query) {
  if (query != pattern_.text()) pattern_ = fuzzy::Pattern(query);
}

std::optional<TypeaheadMatch> TypeaheadFilter::match_item(std::string_view text, std::size_t item_index,
                                                          std::optional<std::size_t> clip_chars) {
  if (pattern_.empty()) return TypeaheadMatch{{}, item_index, 0};
  positions_.clear();
  const auto score = matcher_.match(pattern_, text, &positions_);
  if (!score) return std::nullopt;
  return TypeaheadMatch{fuzzy::merge_positions(positions_, clip_chars), item_index, *score};
}

void rank_matches(std::vector<TypeaheadMatch>& matches) {
  std::ranges::stable_sort(matches, [](const TypeaheadMatch& a, const TypeaheadMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.item_index < b.item_index;
  });
}

namespace {

// Ranges are clipped only where the match text is longer than the label.
std::optional<std::size_t> clip_for(const types::PromptTypeaheadCandidate& item) {
  const auto label = item.primary_text();
  const auto text = item.match_text();
  if (text.data() == label.data() && text.size() == label.size()) return std::nullopt;
  return fuzzy::char_count(label);
}

std::vector<TypeaheadMatch> match_all(TypeaheadFilter& filter, const FuzzyPickList::Items& items) {
  std::vector<TypeaheadMatch> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto m = filter.match_item(items[i].match_text(), i, clip_for(items[i]))) out.push_back(std::move(*m));
  }
  if (!filter.query().empty()) rank_matches(out);
  return out;
}

}  // namespace

FuzzyPickList::FuzzyPickList() : items_(std::make_shared<const Items>()) {}

FuzzyPickList::FuzzyPickList(Items items, std::string query)
    : items_(std::make_shared<const Items>(std::move(items))), query_(std::move(query)) {}

void FuzzyPickList::refilter() {
  filter_.set_query(query_);
  matches_ = match_all(filter_, *items_);
  selected_ = matches_.empty() ? std::nullopt : std::optional<std::size_t>(0);
}

void FuzzyPickList::replace_matches(std::vector<TypeaheadMatch> matches) {
  const auto keep = selected_item_index();
  matches_ = std::move(matches);
  // A result made for another list may name items this one does not have.
  std::erase_if(matches_, [&](const TypeaheadMatch& m) { return m.item_index >= items_->size(); });
  selected_.reset();
  if (keep) {
    const auto it = std::ranges::find(matches_, *keep, &TypeaheadMatch::item_index);
    if (it != matches_.end()) selected_ = static_cast<std::size_t>(it - matches_.begin());
  }
  if (!selected_ && !matches_.empty()) selected_ = 0;
}

void FuzzyPickList::select_next() {
  if (matches_.empty()) {
    selected_.reset();
    return;
  }
  selected_ = selected_ ? (*selected_ + 1) % matches_.size() : 0;
}

void FuzzyPickList::select_previous() {
  if (matches_.empty()) {
    selected_.reset();
    return;
  }
  selected_ = (!selected_ || *selected_ == 0) ? matches_.size() - 1 : *selected_ - 1;
}

bool FuzzyPickList::select_item(std::size_t item_index) {
  const auto it = std::ranges::find(matches_, item_index, &TypeaheadMatch::item_index);
  if (it == matches_.end()) return true;
  selected_ = static_cast<std::size_t>(it - matches_.begin());
  return false;
}

void FuzzyPickList::select_row(std::optional<std::size_t> row) {
  selected_ = (row && *row < matches_.size()) ? row : std::nullopt;
}

std::optional<std::size_t> FuzzyPickList::selected_item_index() const {
  if (!selected_ || *selected_ >= matches_.size()) return std::nullopt;
  return matches_[*selected_].item_index;
}

const types::PromptTypeaheadCandidate* FuzzyPickList::selected_item() const {
  const auto index = selected_item_index();
  if (!index || *index >= items_->size()) return nullptr;
  return &(*items_)[*index];
}

TypeaheadMatchResult typeahead_match_task(const TypeaheadMatchRequest& request) {
  TypeaheadMatchResult result{request.generation, {}};
  if (!request.candidates) return result;
  TypeaheadFilter filter(request.query);
  result.matches = match_all(filter, *request.candidates);
  return result;
}

}  // namespace ow::cli::tui::prompt_typeahead
