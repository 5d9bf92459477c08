#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/try.hpp"
#include "core/options/model_selection.hpp"
#include "core/options/routing_snapshot.hpp"
#include "core/options/text_quote.hpp"

namespace ow::core {

namespace {
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

bool group_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// Occurrence index of position p in `list`: 0 for a selector's first listing.
std::uint32_t occurrence_index(const std::vector<std::string>& list, std::size_t p) {
  if (p >= list.size()) return 0;
  std::uint32_t n = 0;
  for (std::size_t j = 0; j < p; ++j)
    if (list[j] == list[p]) ++n;
  return n;
}

// Position of the n-th (0-based) entry equal to s.
std::optional<std::uint32_t> nth_occurrence(const std::vector<std::string>& list, std::string_view s, std::uint32_t n) {
  for (std::size_t j = 0; j < list.size(); ++j) {
    if (list[j] != s) continue;
    if (n == 0) return static_cast<std::uint32_t>(j);
    --n;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> translate(const std::vector<std::string>& old_list, const std::vector<std::string>& new_list,
                                       std::uint32_t p) {
  if (p >= old_list.size()) return std::nullopt;
  return nth_occurrence(new_list, old_list[p], occurrence_index(old_list, p));
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

std::vector<std::uint32_t> all_positions(std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

}  // namespace

std::string ModelGroupNameError::display() const {
  switch (kind) {
    case Kind::Empty: return "model group name must not be empty";
    case Kind::TooLong: return fmt::format("model group name exceeds {} bytes (got {})", ModelGroupName::kMaxBytes, length);
    case Kind::ContainsNul: return "model group name must not contain NUL bytes";
    case Kind::Invalid: return "invalid model group name " + debug_quote(name);
  }
  return {};
}

std::expected<ModelGroupName, ModelGroupNameError> ModelGroupName::make(std::string_view text) {
  using K = ModelGroupNameError::Kind;
  if (text.empty()) return std::unexpected(ModelGroupNameError{K::Empty});
  if (text.size() > kMaxBytes) return std::unexpected(ModelGroupNameError{K::TooLong, text.size()});
  if (text.find('\0') != std::string_view::npos) return std::unexpected(ModelGroupNameError{K::ContainsNul});
  std::string_view rest = text.starts_with(kReservedPrefix) ? text.substr(kReservedPrefix.size()) : text;
  if (rest.empty() || rest.front() < 'a' || rest.front() > 'z' || !std::all_of(rest.begin(), rest.end(), group_char))
    return std::unexpected(ModelGroupNameError{K::Invalid, 0, std::string(text)});
  return ModelGroupName(std::string(text));
}

std::string SelectionTargetV1::display() const {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, Concrete>) return t.selector;
        else if constexpr (std::is_same_v<T, Group>) return t.group.as_str();
        else return t.tier;
      },
      v);
}

std::string RouteError::display() const {
  switch (kind) {
    case Kind::NoCandidates: return "model route must contain at least one candidate";
    case Kind::PositionOutOfRange: return fmt::format("route position {} is outside {} candidates", position, count);
    case Kind::TooManyCandidates: return "model route contains too many candidates";
    case Kind::OccurrenceOutOfRange:
      return fmt::format("route candidate {} has occurrence ordinal {} outside 1..={}", debug_quote(selector), ordinal,
                         count);
    case Kind::CurrentIdentityMismatch: return "durable route current identity does not match its cursor";
  }
  return {};
}

std::expected<ResolvedRouteV1, RouteError> ResolvedRouteV1::make(SelectionTargetV1 target,
                                                                 std::vector<std::string> selectors,
                                                                 std::size_t current_position) {
  using K = RouteError::Kind;
  if (selectors.empty()) return std::unexpected(RouteError{K::NoCandidates});
  if (current_position >= selectors.size())
    return std::unexpected(RouteError{K::PositionOutOfRange, current_position, selectors.size()});
  std::vector<RouteCandidateV1> candidates;
  candidates.reserve(selectors.size());
  std::map<std::string_view, std::uint32_t> counts;
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (i > kMaxU32) return std::unexpected(RouteError{K::TooManyCandidates});
    auto& n = counts[selectors[i]];
    if (n < kMaxU32) ++n;
    candidates.push_back({selectors[i], static_cast<std::uint32_t>(i), n, 0});
  }
  for (auto& c : candidates) c.occurrence_count = counts[c.selector];
  if (current_position > kMaxU32) return std::unexpected(RouteError{K::TooManyCandidates});
  return ResolvedRouteV1{std::move(target), std::move(candidates), static_cast<std::uint32_t>(current_position)};
}

// ---- routing snapshot ------------------------------------------------------------------------

std::expected<SelectionRoutingSnapshotV1, RouteError> SelectionRoutingSnapshotV1::make(
    SelectionTargetV1 target, std::vector<std::string> selectors, std::uint64_t generation) {
  return make_at_position(std::move(target), std::move(selectors), generation, 0);
}

std::expected<SelectionRoutingSnapshotV1, RouteError> SelectionRoutingSnapshotV1::make_at_position(
    SelectionTargetV1 target, std::vector<std::string> selectors, std::uint64_t generation, std::size_t position) {
  auto route = ResolvedRouteV1::make(std::move(target), std::move(selectors), position);
  if (!route) return std::unexpected(route.error());
  SelectionRoutingSnapshotV1 s;
  s.route = std::move(*route);
  s.generation = generation;
  s.sync_current_identity();
  return s;
}

void SelectionRoutingSnapshotV1::sync_current_identity() {
  if (route.current_position >= route.candidates.size()) return;
  const auto& c = route.candidates[route.current_position];
  current_selector = c.selector;
  current_occurrence = c.occurrence_ordinal;
}

void SelectionRoutingSnapshotV1::begin_episode() {
  attempted_positions.clear();
  episode_active = true;
  episode_exhausted = false;
  episode_itinerary = all_positions(route.candidates.size());
  episode_remaining_budget = static_cast<std::uint32_t>(episode_itinerary.size());
  episode_reconciliation_consumptions = 0;
  transition.reset();
}

void SelectionRoutingSnapshotV1::exhaust() {
  episode_active = false;
  episode_exhausted = true;
  transition.reset();
}

RouteFailureOutcome SelectionRoutingSnapshotV1::record_failure(RouteFailureOrigin origin, std::string reason) {
  if (origin != RouteFailureOrigin::Provider || episode_exhausted) return RouteFailureOutcome::not_eligible();
  if (!episode_active) begin_episode();
  const std::uint32_t c = route.current_position;
  if (episode_itinerary.empty()) {
    episode_itinerary = all_positions(route.candidates.size());
    episode_remaining_budget = static_cast<std::uint32_t>(episode_itinerary.size());
  }
  if (!contains(attempted_positions, c)) {
    attempted_positions.push_back(c);
    if (episode_remaining_budget > 0) --episode_remaining_budget;
  }
  if (episode_remaining_budget == 0) {
    exhaust();
    return RouteFailureOutcome::exhausted();
  }
  const std::size_t len = episode_itinerary.size();
  auto at = std::find(episode_itinerary.begin(), episode_itinerary.end(), c);
  const std::size_t i = at == episode_itinerary.end() ? 0 : static_cast<std::size_t>(at - episode_itinerary.begin());
  std::optional<std::uint32_t> next;
  for (std::size_t step = 1; step <= len; ++step) {
    std::uint32_t member = episode_itinerary[(i + step) % len];
    // A stored member beyond the route can never become the cursor.
    if (member >= route.candidates.size() || contains(attempted_positions, member)) continue;
    next = member;
    break;
  }
  if (!next) {
    exhaust();
    return RouteFailureOutcome::exhausted();
  }
  route.current_position = *next;
  sync_current_identity();
  transition_reason = reason;
  transition = RouteTransitionV1{c, *next, RouteFailureOrigin::Provider, std::move(reason)};
  return RouteFailureOutcome::advanced(*next);
}

void SelectionRoutingSnapshotV1::reset_to_first() {
  route.current_position = 0;
  sync_current_identity();
  attempted_positions.clear();
  episode_itinerary.clear();
  episode_remaining_budget = 0;
  episode_reconciliation_consumptions = 0;
  episode_active = false;
  episode_exhausted = false;
  transition.reset();
}

std::expected<void, RouteError> SelectionRoutingSnapshotV1::reconcile_with_reason(SelectionTargetV1 target,
                                                                                  std::vector<std::string> selectors,
                                                                                  std::uint64_t new_generation,
                                                                                  std::string reason) {
  std::vector<std::string> old_list;
  for (const auto& c : route.candidates) old_list.push_back(c.selector);
  const std::uint32_t cursor = route.current_position;
  const std::string s = cursor < old_list.size() ? old_list[cursor] : std::string();
  const std::uint32_t k = occurrence_index(old_list, cursor);

  std::uint32_t m = nth_occurrence(selectors, s, k).value_or(nth_occurrence(selectors, s, 0).value_or(0));
  std::vector<std::string> new_list = selectors;
  auto new_route = OW_TRY(ResolvedRouteV1::make(std::move(target), std::move(selectors), m));

  const bool was_active = episode_active;
  std::vector<std::uint32_t> old_itinerary;
  if (was_active) old_itinerary = episode_itinerary.empty() ? all_positions(old_list.size()) : episode_itinerary;
  const std::vector<std::uint32_t> old_attempted = attempted_positions;
  const std::uint32_t old_budget = episode_remaining_budget;
  const std::uint32_t old_consumptions = episode_reconciliation_consumptions;

  route = std::move(new_route);
  generation = new_generation;
  sync_current_identity();
  transition.reset();
  transition_reason = std::move(reason);

  if (!was_active) {
    attempted_positions.clear();
    episode_itinerary.clear();
    episode_remaining_budget = 0;
    episode_reconciliation_consumptions = 0;
    return {};
  }

  std::vector<std::uint32_t> itinerary;
  for (std::uint32_t p : old_itinerary)
    if (auto t = translate(old_list, new_list, p); t && !contains(itinerary, *t)) itinerary.push_back(*t);
  std::vector<std::uint32_t> attempted;
  for (std::uint32_t p : old_attempted)
    if (auto t = translate(old_list, new_list, p)) attempted.push_back(*t);

  std::uint32_t untried = 0;
  for (std::uint32_t p : itinerary)
    if (!contains(attempted, p)) ++untried;
  std::uint32_t budget = std::min(untried, old_budget);
  std::uint32_t consumptions = old_consumptions;
  if (itinerary.empty() && old_budget > 0 && !route.candidates.empty()) {
    itinerary = {0};
    if (consumptions < kMaxU32) ++consumptions;
    budget = old_budget - 1;
  }
  episode_itinerary = std::move(itinerary);
  attempted_positions = std::move(attempted);
  episode_remaining_budget = budget;
  episode_reconciliation_consumptions = consumptions;
  episode_exhausted = budget == 0;
  episode_active = budget > 0;
  if (!episode_itinerary.empty() && !contains(episode_itinerary, route.current_position)) {
    route.current_position = episode_itinerary.front();
    sync_current_identity();
  }
  return {};
}

std::expected<void, RouteError> SelectionRoutingSnapshotV1::validate() const {
  using K = RouteError::Kind;
  const std::uint64_t count = route.candidates.size();
  if (count == 0) return std::unexpected(RouteError{K::NoCandidates});
  if (route.current_position >= count)
    return std::unexpected(RouteError{K::PositionOutOfRange, route.current_position, count});
  for (std::uint32_t p : attempted_positions)
    if (p >= count) return std::unexpected(RouteError{K::PositionOutOfRange, p, count});
  for (const auto& c : route.candidates)
    if (c.occurrence_ordinal != 0 && c.occurrence_ordinal > c.occurrence_count)
      return std::unexpected(RouteError{K::OccurrenceOutOfRange, 0, c.occurrence_count, c.selector, c.occurrence_ordinal});
  if (current_occurrence != 0) {
    const auto& c = route.candidates[route.current_position];
    if (c.selector != current_selector || c.occurrence_ordinal != current_occurrence)
      return std::unexpected(RouteError{K::CurrentIdentityMismatch});
  }
  return {};
}

}  // namespace ow::core
