// The feedback form's draft: the message with its long pastes, up to three screenshots, the
// diagnostics rows (the local interface log, the daemon log and the daemon's artifacts) with
// their selection, and the limits a draft must meet before it may be sent. Every refusal leaves
// the draft as it was and says why in the notice. The view writes the geometry fields each frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/tui/state/prompt_input.hpp"
#include "core/catalog/feedback_artifact.hpp"
#include "core/wire/feedback_bodies.hpp"
#include "core/wire/prompt_image.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/widgets/text_area.hpp"

namespace ow::cli::tui {

inline constexpr std::size_t kFeedbackMessageByteLimit = 16'384;
inline constexpr std::size_t kFeedbackScreenshotLimit = 3;
inline constexpr std::uint64_t kFeedbackLogByteCap = 5'242'880;
inline constexpr std::uint64_t kFeedbackUploadLimit = 20'971'520;
inline constexpr std::uint64_t kFeedbackArtifactSourceBound = 33'554'432;

enum class FeedbackFocus : std::uint8_t { Message, Diagnostics, Send };

struct FeedbackNotice {
  enum class Kind : std::uint8_t { None, Error, Info };
  Kind kind = Kind::None;
  std::string text;
  static FeedbackNotice error(std::string text) { return {Kind::Error, std::move(text)}; }
  static FeedbackNotice info(std::string text) { return {Kind::Info, std::move(text)}; }
  friend bool operator==(const FeedbackNotice&, const FeedbackNotice&) = default;
};

// Where the submission stands; the last two are the finished outcomes other than success.
struct FeedbackSubmitStatus {
  enum class Kind : std::uint8_t { Idle, Sending, DeliveryUnconfirmed, NotSent };
  Kind kind = Kind::Idle;
  std::string event_id;  // DeliveryUnconfirmed
  std::string reason;    // NotSent
  bool finished() const noexcept { return kind == Kind::DeliveryUnconfirmed || kind == Kind::NotSent; }
  friend bool operator==(const FeedbackSubmitStatus&, const FeedbackSubmitStatus&) = default;
};

// How a selected daemon artifact is fetched when the draft is sent.
struct FeedbackArtifactRequest {
  std::string id;
  std::string version;
  core::FeedbackArtifactKind kind;
  std::string filename;
  friend bool operator==(const FeedbackArtifactRequest&, const FeedbackArtifactRequest&) = default;
};

// How a submission ended, as the conversation and the local feedback log record it.
struct FeedbackSubmitOutcome {
  struct Submitted {
    std::string event_id;
    friend bool operator==(const Submitted&, const Submitted&) = default;
  };
  struct DeliveryUnconfirmed {
    std::string event_id;
    friend bool operator==(const DeliveryUnconfirmed&, const DeliveryUnconfirmed&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Submitted, DeliveryUnconfirmed, Failed> v;
  friend bool operator==(const FeedbackSubmitOutcome&, const FeedbackSubmitOutcome&) = default;
};

struct FeedbackArtifactRow {
  std::optional<std::uint64_t> byte_length;
  std::string name;
  std::string label;
  std::string path;
  std::optional<std::string> unavailable_reason;
  std::uint64_t byte_cap = kFeedbackLogByteCap;
  bool unknown_kind = false;
  bool daemon_log = false;
  bool selected = false;
  friend bool operator==(const FeedbackArtifactRow&, const FeedbackArtifactRow&) = default;
};

struct FeedbackRowRegion {
  std::size_t row = 0;
  ::ow::tui::Rect rect;
  bool first_line_visible = false;
  friend bool operator==(const FeedbackRowRegion&, const FeedbackRowRegion&) = default;
};

struct FeedbackAreas {
  std::optional<::ow::tui::Rect> message, screenshots, diagnostics, scrollbar_track, scrollbar_thumb, send_button;
  friend bool operator==(const FeedbackAreas&, const FeedbackAreas&) = default;
};

struct FeedbackModalState {
  PromptInput editor;  // the message; its paste store numbers placeholders from 1
  std::optional<std::uint64_t> discard_confirmation;  // 0 discard, 1 keep editing
  std::optional<std::size_t> diagnostics_cursor;
  FeedbackNotice notice;
  std::vector<FeedbackArtifactRow> rows;
  std::vector<std::optional<FeedbackArtifactRequest>> catalog_requests;  // parallel to rows
  std::vector<core::PromptImagePart> screenshots;
  std::vector<FeedbackRowRegion> row_regions;
  std::uint16_t diagnostics_viewport_height = 0;
  std::size_t diagnostics_total_lines = 0;
  FeedbackAreas areas;
  std::optional<std::string> correlation_id;
  FeedbackSubmitStatus status;
  std::uint16_t diagnostics_scroll = 0;
  std::uint16_t message_width = 0;
  bool relay_unsupported = false;
  FeedbackFocus focus = FeedbackFocus::Message;

  // Texts: raw (markers kept), as drawn (placeholders), and as sent (pastes expanded).
  std::string text() const { return editor.text(); }
  std::string display_text() const { return editor.display_text(); }
  std::string resolved_text() const { return editor.expanded_text(); }

  // Edits under the 16 KiB limit on the resolved text; true when the edit was kept. A refused
  // edit is undone whole (text, cursor and any paste it stored) with the limit notice.
  bool apply_with_limit(std::string_view insert);
  bool apply_line_break_with_limit();
  bool apply_key_with_limit(const ::ow::tui::Input& key);
  bool insert_paste(std::string_view text, std::uint64_t threshold);
  // On the last line: the cursor to its end; false (nothing done) on any other line.
  bool editor_down_to_end_of_line();
  // The clicked point inside the message area as the view last laid it out.
  bool move_cursor_to_mouse_point(std::uint16_t column, std::uint16_t row);
  std::pair<std::size_t, std::size_t> cursor_visual_position(std::uint16_t width) const;
  std::size_t message_row_count(std::uint16_t width) const;

  // Screenshots. A fourth is dropped and the limit text given back.
  std::optional<std::string> push_screenshot(core::PromptImagePart screenshot);
  std::size_t clear_screenshots();
  std::vector<core::FeedbackAttachmentV1> screenshot_attachments() const;

  // Diagnostics rows.
  void refresh_artifacts(const std::string& local_log_path);
  void prepend_daemon_log(const core::FeedbackDaemonLogMetaV1& meta);
  void mark_daemon_log_unavailable(std::string error);
  void apply_artifact_manifest(const core::FeedbackArtifactManifest& manifest);
  std::optional<std::size_t> local_tui_row_index() const;
  bool is_local_tui_row(std::size_t index) const;
  std::optional<FeedbackArtifactRequest> catalog_request_at(std::size_t index) const;

  // Submission.
  std::uint64_t selected_byte_total() const;
  std::uint64_t estimated_upload_bytes() const { return selected_byte_total() / 2; }
  std::optional<std::size_t> oversized_artifact_row() const;
  // True when the draft may be sent now; a refusal leaves its notice.
  bool try_submit();
  // Whether the send button is off (the same checks, without touching the notice).
  bool send_blocked() const;
  void retry_after_done();
  void mark_relay_unsupported();
  void clear_relay_unsupported();
  void mark_diagnostics_stale();

 private:
  bool keep_or_undo(PromptInput before, bool changed);
};

std::string feedback_screenshot_limit_message();
std::string attachment_over_limit_message(std::uint64_t actual, std::uint64_t allowed);
std::string tui_log_truncation_marker();
std::string_view artifact_kind_label(const core::FeedbackArtifactKind& kind);
// "2KB", "999KB", "1MB", "0B": decimal units, rounded half up.
std::string format_feedback_size(std::uint64_t bytes);
std::string artifact_row_text(const FeedbackArtifactRow& row);

inline constexpr std::string_view kFeedbackRelayUnsupportedNotice =
    "This daemon version doesn't support relayed feedback \u2014 restart or upgrade the daemon session.";
inline constexpr std::string_view kFeedbackDiagnosticsStaleNotice =
    "Diagnostics changed since the form opened. Press Refresh (Ctrl+R), then Send.";

}  // namespace ow::cli::tui
