// The jobs viewer's whole memory: the selection, the window of the job tree asked for and the
// one that arrived, the detail data of the selected job with the generations that decide which
// answers may still be taken, how the output pane follows a running job, and the small view
// settings. Plain data and bookkeeping; nothing here sends a request.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/state/card_key.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/tool/jobs_tree.hpp"
#include "rt/clock.hpp"
#include "tui_kit/text.hpp"

namespace ow::cli::tui {

// One output request: its generation, where it starts and on which channel.
struct JobOutputRequest {
  std::uint64_t generation = 0;
  std::uint64_t offset = 0;
  core::JobOutputChannel channel = core::JobOutputChannel::Stdout;
  friend bool operator==(const JobOutputRequest&, const JobOutputRequest&) = default;
};

// The request of one kind whose answer may be taken: the job it was made for and its generation.
struct PendingDetailRequest {
  std::string key;
  std::uint64_t generation = 0;
  friend bool operator==(const PendingDetailRequest&, const PendingDetailRequest&) = default;
};

// Which row the next window selects when it arrives.
enum class SelectAfterLoad : std::uint8_t { first = 0, last = 1, none = 2 };

// The wrapped body of the job detail pane, reused while what it was made from stays the same.
struct JobDetailBodyCache {
  std::uint64_t content_hash = 0;
  bool output_below = false;
  std::uint16_t width = 0;
  std::string handle;
  std::optional<std::uint32_t> sub;
  std::vector<::ow::tui::Line> lines;
};

// A sub-agent's wrapped status header, reused while its text, width and theme stay the same.
struct SubagentHeaderCache {
  std::uint64_t content_hash = 0;
  std::uint16_t width = 0;
  std::uint64_t theme_revision = 0;
  std::vector<::ow::tui::Line> lines;
};

inline constexpr std::uint16_t kDetailScrollEnd = 65535;
inline constexpr std::uint64_t kFollowTailBytes = 1024;
inline constexpr std::uint64_t kOutputPageBytes = 4096;
inline constexpr std::uint64_t kJobsWindowLimit = 200;

// The last single click on a sub-agent's card: a second one on it soon after is a double-click.
struct SubagentCardClick {
  std::string job;
  CardKey card;
  rt::Instant at{};
  friend bool operator==(const SubagentCardClick&, const SubagentCardClick&) = default;
};

struct JobsViewerMk2State {
  std::string search_text;
  core::JobsWindowRequestV1 window_request;
  std::optional<core::JobsWindowResponseV1> window;
  std::optional<std::string> selected_handle;
  std::optional<std::uint32_t> selected_sub;
  std::optional<std::string> detail_key;
  std::optional<std::uint32_t> detail_sub;
  std::optional<core::JobOutputPage> output_page;
  std::optional<std::string> output_error;
  std::optional<core::JobResultResponse> result;
  std::optional<std::string> result_error;
  std::optional<std::string> history_error;
  std::optional<PendingDetailRequest> pending_history;
  std::optional<PendingDetailRequest> pending_result;
  // The handle a lookup was started for; only its answer is taken.
  std::optional<std::string> pending_lookup;
  std::optional<std::string> stop_target;
  std::optional<std::uint32_t> stop_target_sub;
  std::uint64_t stop_focus = 1;
  std::optional<rt::Instant> last_follow_at;
  std::optional<JobOutputRequest> latest_output_request;
  std::optional<JobOutputRequest> in_flight_output_request;
  std::set<std::string> folded;
  std::uint64_t window_sequence = 0;
  std::uint64_t output_offset = 0;
  std::uint64_t output_generation = 0;
  std::uint64_t list_viewport_rows = 0;
  std::uint64_t history_generation = 0;
  std::uint64_t result_generation = 0;
  std::uint16_t detail_scroll = 0;
  std::uint16_t list_scroll = 0;
  std::uint16_t header_scroll = 0;
  bool detail_focused = false;
  bool narrow = false;
  bool active_only = false;
  bool search_active = false;
  bool window_stale = true;
  bool scroll_to_window_end = false;
  bool selection_changed = false;
  core::JobOutputChannel output_channel = core::JobOutputChannel::Stdout;
  bool following = false;
  bool paged = false;
  bool final_follow_done = false;
  bool history_loading = false;
  bool history_partial = false;
  bool compact_header = false;
  SelectAfterLoad select_after_load = SelectAfterLoad::none;
  // The job whose sub-agent card the button went down on, and the last click on such a card.
  std::optional<std::string> pressed_card_job;
  std::optional<SubagentCardClick> last_card_click;
  // The sub-agent whose card holds the text selection, made by a drag in its pane.
  std::optional<std::string> selection_subagent;
  // The detail pane's wrapped body (drawing keeps it between frames).
  std::optional<JobDetailBodyCache> body_cache;
  std::optional<SubagentHeaderCache> header_cache;

  // A fresh state that keeps only the selected handle (also as the detail's job).
  void reset_with_selection(std::optional<std::string> handle);
  // Moves the detail data to the job; true when it already belonged to exactly that job.
  bool begin_detail_state(const std::optional<std::string>& key, std::optional<std::uint32_t> sub);
  bool detail_matches(std::string_view handle, std::optional<std::uint32_t> sub) const;
  std::uint64_t begin_result_request(const std::string& handle);
  bool accepts_result(std::string_view handle, std::uint64_t generation) const;
  std::uint64_t begin_history_request(const std::string& handle);
  bool accepts_history(std::string_view handle, std::uint64_t generation) const;
  void complete_history_page(bool partial);
  void fail_history_page(std::string message);
  // The tail request of a followed live job, when one is due (at most every 500 ms, never with
  // one in flight).
  std::optional<JobOutputRequest> follow_tick_request(rt::Instant now, std::uint64_t total);
  // The one last tail request after the followed job stopped running.
  std::optional<JobOutputRequest> terminal_final_follow_request(std::uint64_t total);
  // Paged away from the tail while the loaded page does not reach the end.
  bool has_output_below() const;
  // The sorted folded handles, as a window request carries them.
  std::vector<std::string> sorted_folded() const;
};

// The offset of the last `kFollowTailBytes` of `total` bytes.
std::uint64_t follow_tail_offset(std::uint64_t total);

}  // namespace ow::cli::tui
