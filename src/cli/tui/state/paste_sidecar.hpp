// Large pastes kept beside the edited text: the text holds a one-line marker, the screen
// shows a placeholder naming the paste, and submitting or copying gives the paste back.
// A marker whose sidecar is gone, an unfinished one or one with a non-digit id is literal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ow::cli::tui {

inline constexpr std::string_view kPasteMarkerPrefix = "\u2756\u2756PASTE#";
inline constexpr std::string_view kPasteMarkerSuffix = "\u2756\u2756";

struct PasteSidecar {
  std::string text;
  std::size_t line_count = 1;  // line feeds + 1: a text ending in a line feed counts an empty last line
  friend bool operator==(const PasteSidecar&, const PasteSidecar&) = default;
};

struct PreparedPaste {
  std::string insert_text;
  std::optional<std::uint64_t> sidecar_id;
  friend bool operator==(const PreparedPaste&, const PreparedPaste&) = default;
};

struct ParsedMarker {
  std::size_t byte_length = 0;
  std::uint64_t id = 0;
  std::size_t char_count = 0;
  friend bool operator==(const ParsedMarker&, const ParsedMarker&) = default;
};

// [start, end) in characters of one line.
using CharRange = std::pair<std::size_t, std::size_t>;

class PasteSidecarStore {
 public:
  const std::map<std::uint64_t, PasteSidecar>& sidecars() const noexcept { return sidecars_; }
  std::uint64_t next_id() const noexcept { return next_id_; }

  PreparedPaste prepare_paste(std::string_view text, std::uint64_t collapse_threshold);
  void remove(std::uint64_t id);
  // Every sidecar dropped; the next id stays, so an id is never reused.
  void remove_all();
  // Drops every sidecar whose marker no longer occurs in `text`.
  void reconcile(std::string_view text);

  // Markers replaced by placeholders (`display`) or by the pasted texts.
  std::string expand(std::string_view text, bool display) const;
  // (display row, display column) of the raw position (row, col) of `lines`.
  std::pair<std::size_t, std::size_t> display_position_in_lines(const std::vector<std::string>& lines,
                                                                std::size_t row, std::size_t col) const;
  // (display row, display start column, display end column) of a one-line range.
  std::tuple<std::size_t, std::size_t, std::size_t> display_span(const std::vector<std::string>& lines,
                                                                 std::size_t row, std::size_t start_col,
                                                                 std::size_t end_col) const;
  // The display form of one raw line and, for each cell boundary of it, the raw character index.
  std::pair<std::string, std::vector<std::size_t>> display_line_with_columns(std::string_view line) const;

  friend bool operator==(const PasteSidecarStore&, const PasteSidecarStore&) = default;

 private:
  std::map<std::uint64_t, PasteSidecar> sidecars_;
  std::uint64_t next_id_ = 1;
};

std::string paste_marker(std::uint64_t id);
std::string paste_placeholder(std::uint64_t id, std::size_t line_count);
std::vector<CharRange> find_markers(std::string_view line);
bool has_markers(std::string_view text);
std::optional<ParsedMarker> parse_marker_at(std::string_view text);

}  // namespace ow::cli::tui
