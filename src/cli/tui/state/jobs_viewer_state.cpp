#include "cli/tui/state/jobs_viewer_state.hpp"

#include <chrono>
#include <limits>

namespace ow::cli::tui {

namespace jobs_state {

std::uint64_t saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
  return counter;
}

constexpr rt::Duration kFollowInterval = std::chrono::milliseconds(500);

}  // namespace jobs_state
using namespace jobs_state;

std::uint64_t follow_tail_offset(std::uint64_t total) { return total < kFollowTailBytes ? 0 : total - kFollowTailBytes; }

void JobsViewerMk2State::reset_with_selection(std::optional<std::string> handle) {
  *this = JobsViewerMk2State{};
  detail_key = handle;
  selected_handle = std::move(handle);
}

bool JobsViewerMk2State::begin_detail_state(const std::optional<std::string>& key, std::optional<std::uint32_t> sub) {
  if (detail_key == key && detail_sub == sub) return true;
  detail_key = key;
  detail_sub = sub;
  output_offset = 0;
  output_page.reset();
  output_error.reset();
  result.reset();
  result_error.reset();
  history_loading = false;
  history_error.reset();
  history_partial = false;
  detail_scroll = 0;
  header_scroll = 0;
  in_flight_output_request.reset();
  last_follow_at.reset();
  final_follow_done = false;
  return false;
}

bool JobsViewerMk2State::detail_matches(std::string_view handle, std::optional<std::uint32_t> sub) const {
  return detail_key && *detail_key == handle && detail_sub == sub;
}

std::uint64_t JobsViewerMk2State::begin_result_request(const std::string& handle) {
  const std::uint64_t generation = saturating_increment(result_generation);
  pending_result = PendingDetailRequest{handle, generation};
  return generation;
}

bool JobsViewerMk2State::accepts_result(std::string_view handle, std::uint64_t generation) const {
  return pending_result && pending_result->key == handle && pending_result->generation == generation;
}

std::uint64_t JobsViewerMk2State::begin_history_request(const std::string& handle) {
  const std::uint64_t generation = saturating_increment(history_generation);
  history_loading = true;
  history_partial = false;
  pending_history = PendingDetailRequest{handle, generation};
  return generation;
}

bool JobsViewerMk2State::accepts_history(std::string_view handle, std::uint64_t generation) const {
  return pending_history && pending_history->key == handle && pending_history->generation == generation;
}

void JobsViewerMk2State::complete_history_page(bool partial) {
  history_loading = false;
  history_error.reset();
  history_partial = partial;
}

void JobsViewerMk2State::fail_history_page(std::string message) {
  history_loading = false;
  history_error = std::move(message);
  history_partial = false;
}

std::optional<JobOutputRequest> JobsViewerMk2State::follow_tick_request(rt::Instant now, std::uint64_t total) {
  if (!following || final_follow_done || in_flight_output_request) return std::nullopt;
  // A clock that went backwards counts as no time passed.
  if (last_follow_at && (now < *last_follow_at || now - *last_follow_at < kFollowInterval)) return std::nullopt;
  output_offset = follow_tail_offset(total);
  last_follow_at = now;
  const JobOutputRequest request{saturating_increment(output_generation), output_offset, output_channel};
  latest_output_request = request;
  in_flight_output_request = request;
  return request;
}

std::optional<JobOutputRequest> JobsViewerMk2State::terminal_final_follow_request(std::uint64_t total) {
  if (final_follow_done || in_flight_output_request) return std::nullopt;
  final_follow_done = true;
  following = false;
  output_offset = follow_tail_offset(total);
  const JobOutputRequest request{saturating_increment(output_generation), output_offset, output_channel};
  latest_output_request = request;
  in_flight_output_request = request;
  return request;
}

bool JobsViewerMk2State::has_output_below() const {
  if (!paged || following || !output_page) return false;
  const std::uint64_t size = output_page->content.size();
  const std::uint64_t end = output_page->offset > std::numeric_limits<std::uint64_t>::max() - size
                                ? std::numeric_limits<std::uint64_t>::max()
                                : output_page->offset + size;
  return output_page->total > end;
}

std::vector<std::string> JobsViewerMk2State::sorted_folded() const { return {folded.begin(), folded.end()}; }

}  // namespace ow::cli::tui
