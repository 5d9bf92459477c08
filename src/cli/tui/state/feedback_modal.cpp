#include "cli/tui/state/feedback_modal.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "cli/tui/state/text_edit_keys.hpp"

namespace ow::cli::tui {

namespace {

namespace fs = std::filesystem;
using core::FeedbackArtifactKindKnown;

constexpr std::string_view kFeedbackLimitNotice = "Feedback is limited to 16 KiB.";

bool feedback_blank(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

std::uint64_t feedback_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_feedback_daemon_log_kind(const core::FeedbackArtifactKind& kind) { return kind == FeedbackArtifactKindKnown::daemon_log; }

// The row of a manifest entry, with the request that fetches it when it is available.
struct FeedbackBuiltRow {
  FeedbackArtifactRow row;
  std::optional<FeedbackArtifactRequest> request;
};

std::string feedback_entry_name(const std::optional<std::string>& display, const std::optional<std::string>& subagent,
                       const core::FeedbackArtifactKind& kind) {
  if (display && subagent) return fmt::format("{} ({})", *display, *subagent);
  if (display) return *display;
  return std::string(core::as_str(kind));
}

FeedbackArtifactRow feedback_manifest_row(const core::FeedbackArtifactKind& kind, std::string name) {
  FeedbackArtifactRow row;
  row.name = std::move(name);
  row.label = std::string(artifact_kind_label(kind));
  row.unknown_kind = !kind.is_known();
  row.daemon_log = is_feedback_daemon_log_kind(kind);
  return row;
}

}  // namespace

// --- The message -------------------------------------------------------------------------------

bool FeedbackModalState::keep_or_undo(PromptInput before, bool changed) {
  if (resolved_text().size() <= kFeedbackMessageByteLimit) {
    notice = {};
    retry_after_done();
    editor.drop_unused_pastes();
    return changed;
  }
  // The copy from before the edit carries the lines, the cursor and the paste store as they
  // were, so a refused paste leaves no stored entry behind.
  editor = std::move(before);
  notice = FeedbackNotice::error(std::string(kFeedbackLimitNotice));
  editor.drop_unused_pastes();
  return false;
}

bool FeedbackModalState::apply_with_limit(std::string_view insert) {
  PromptInput before = editor;
  const bool changed = editor.insert_str(insert);
  return keep_or_undo(std::move(before), changed);
}

bool FeedbackModalState::apply_line_break_with_limit() { return apply_with_limit("\n"); }

bool FeedbackModalState::apply_key_with_limit(const ::ow::tui::Input& key) {
  PromptInput before = editor;
  const std::uint8_t result = apply_text_edit_key(editor, key);
  const bool kept = keep_or_undo(std::move(before), result == kTextEditChanged);
  return kept || result == kTextEditMoved;
}

bool FeedbackModalState::insert_paste(std::string_view text, std::uint64_t threshold) {
  PromptInput before = editor;
  const bool changed = editor.insert_paste(text, threshold);
  return keep_or_undo(std::move(before), changed);
}

bool FeedbackModalState::editor_down_to_end_of_line() {
  const auto& lines = editor.lines();
  if (editor.cursor().row + 1 < lines.size()) return false;
  const bool selecting = editor.selection_range().has_value();
  const auto before = editor.cursor();
  editor.move_cursor_extending(::ow::tui::CursorMove::End, false);
  return selecting || before != editor.cursor();
}

bool FeedbackModalState::move_cursor_to_mouse_point(std::uint16_t column, std::uint16_t row) {
  if (!areas.message || areas.message->is_empty()) return false;
  const ::ow::tui::Rect area = *areas.message;
  editor.note_drawn_at(::ow::tui::Rect{area.x, area.y, std::max<std::uint16_t>(message_width, 1), area.height});
  return editor.move_cursor_to_point(column, row);
}

std::pair<std::size_t, std::size_t> FeedbackModalState::cursor_visual_position(std::uint16_t width) const {
  return editor.visual_cursor(std::max<std::uint16_t>(width, 1));
}

std::size_t FeedbackModalState::message_row_count(std::uint16_t width) const {
  return std::max<std::size_t>(1, editor.visual_row_count(std::max<std::uint16_t>(width, 1)));
}

// --- Screenshots -------------------------------------------------------------------------------

std::optional<std::string> FeedbackModalState::push_screenshot(core::PromptImagePart screenshot) {
  if (screenshots.size() >= kFeedbackScreenshotLimit) return feedback_screenshot_limit_message();
  screenshots.push_back(std::move(screenshot));
  return std::nullopt;
}

std::size_t FeedbackModalState::clear_screenshots() { return std::exchange(screenshots, {}).size(); }

std::vector<core::FeedbackAttachmentV1> FeedbackModalState::screenshot_attachments() const {
  std::vector<core::FeedbackAttachmentV1> out;
  out.reserve(screenshots.size());
  for (std::size_t i = 0; i < screenshots.size(); ++i) {
    out.push_back(core::FeedbackAttachmentV1{fmt::format("screenshot-{}.jpg", i + 1), "image/jpeg",
                                             core::FeedbackAttachmentBytes{screenshots[i].data.data}});
  }
  return out;
}

// --- Diagnostics rows --------------------------------------------------------------------------

void FeedbackModalState::refresh_artifacts(const std::string& local_log_path) {
  const fs::path path(local_log_path);
  struct stat info {};
  const bool readable = ::stat(local_log_path.c_str(), &info) == 0;
  const std::string read_error = readable ? std::string() : std::error_code(errno, std::generic_category()).message();
  const bool regular = readable && S_ISREG(info.st_mode);
  const std::optional<std::uint64_t> length =
      regular ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(info.st_size)) : std::nullopt;
  const bool empty = regular && length == 0;
  const std::optional<std::size_t> existing = local_tui_row_index();

  if (empty) {
    if (existing) {
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(*existing));
      catalog_requests.erase(catalog_requests.begin() + static_cast<std::ptrdiff_t>(*existing));
    }
  } else {
    FeedbackArtifactRow row;
    const std::string file = path.filename().string();
    row.name = file.empty() ? "current-tui.log" : file;
    row.label = "TUI log";
    row.path = local_log_path;
    row.byte_cap = kFeedbackLogByteCap;
    if (!readable) {
      row.unavailable_reason = read_error;
    } else if (!regular) {
      row.unavailable_reason = "path is not a regular file";
    } else {
      row.byte_length = length;
    }
    if (existing) {
      row.selected = rows[*existing].selected && !row.unavailable_reason;
      rows[*existing] = std::move(row);
    } else {
      row.selected = !row.unavailable_reason;
      rows.push_back(std::move(row));
      catalog_requests.emplace_back();
    }
  }
  if (diagnostics_cursor) {
    if (rows.empty()) diagnostics_cursor.reset();
    else diagnostics_cursor = std::min(*diagnostics_cursor, rows.size() - 1);
  } else {
    const auto it = std::ranges::find_if(rows, [](const FeedbackArtifactRow& r) { return !r.daemon_log; });
    if (it != rows.end()) diagnostics_cursor = static_cast<std::size_t>(it - rows.begin());
  }
  diagnostics_scroll = 0;
}

void FeedbackModalState::prepend_daemon_log(const core::FeedbackDaemonLogMetaV1& meta) {
  const auto it = std::ranges::find_if(rows, &FeedbackArtifactRow::daemon_log);
  if (it != rows.end()) {
    it->name = meta.filename;
    it->path = meta.filename;
    it->byte_length = meta.byte_length;
    it->byte_cap = meta.tail_cap_bytes;
    it->unavailable_reason.reset();
    return;
  }
  FeedbackArtifactRow row;
  row.name = meta.filename;
  row.path = meta.filename;
  row.label = "daemon log";
  row.byte_length = meta.byte_length;
  row.byte_cap = meta.tail_cap_bytes;
  row.daemon_log = true;
  row.selected = true;
  rows.insert(rows.begin(), std::move(row));
  catalog_requests.insert(catalog_requests.begin(), std::nullopt);
  diagnostics_cursor = 0;
}

void FeedbackModalState::mark_daemon_log_unavailable(std::string error) {
  const auto it = std::ranges::find_if(rows, &FeedbackArtifactRow::daemon_log);
  if (it != rows.end()) {
    it->byte_length.reset();
    it->unavailable_reason = std::move(error);
    it->selected = false;
    return;
  }
  FeedbackArtifactRow row;
  row.name = "daemon.log";
  row.label = "daemon log";
  row.path = "daemon.log";
  row.unavailable_reason = std::move(error);
  row.byte_cap = kFeedbackLogByteCap;
  row.daemon_log = true;
  rows.insert(rows.begin(), std::move(row));
  catalog_requests.insert(catalog_requests.begin(), std::nullopt);
  diagnostics_cursor = 0;
}

void FeedbackModalState::apply_artifact_manifest(const core::FeedbackArtifactManifest& manifest) {
  std::optional<FeedbackArtifactRow> local;
  if (const auto index = local_tui_row_index()) local = rows[*index];

  struct Previous {
    std::string label;
    std::string name;
    bool selected;
  };
  std::vector<Previous> previous;
  for (const FeedbackArtifactRow& r : rows) previous.push_back({r.label, r.name, r.selected});

  std::vector<const core::KnownFeedbackArtifactManifestEntry*> entries;
  for (const core::FeedbackArtifactManifestEntry& e : manifest.entries) {
    if (const auto* known = e.entry.known()) entries.push_back(known);  // a shape not understood is skipped
  }
  const auto kind_of = [](const core::KnownFeedbackArtifactManifestEntry* e) -> const core::FeedbackArtifactKind& {
    return std::visit([](const auto& v) -> const core::FeedbackArtifactKind& { return v.kind; }, e->v);
  };
  std::ranges::stable_partition(entries, [&](const auto* e) { return is_feedback_daemon_log_kind(kind_of(e)); });

  std::vector<FeedbackArtifactRow> built_rows;
  std::vector<std::optional<FeedbackArtifactRequest>> built_requests;
  bool daemon_log_added = false;
  for (const auto* e : entries) {
    FeedbackBuiltRow built;
    if (const auto* available = std::get_if<core::KnownFeedbackArtifactManifestEntry::Available>(&e->v)) {
      built.row = feedback_manifest_row(available->kind,
                               feedback_entry_name(available->display_name, available->subagent_handle, available->kind));
      built.row.path.clear();
      built.row.byte_length = available->byte_length;
      built.row.byte_cap = available->byte_length;
      // The label stands for the kind: a row of the same kind and name keeps its selection.
      const auto same = std::ranges::find_if(previous, [&](const Previous& p) {
        return p.label == built.row.label && p.name == built.row.name;
      });
      built.row.selected = same != previous.end() ? same->selected : (built.row.daemon_log && !daemon_log_added);
      built.request = FeedbackArtifactRequest{available->artifact_id.as_str(), available->version_token.as_str(),
                                              available->kind, available->display_name};
    } else {
      const auto& unavailable = std::get<core::KnownFeedbackArtifactManifestEntry::Unavailable>(e->v);
      built.row = feedback_manifest_row(unavailable.kind,
                               feedback_entry_name(unavailable.display_name, unavailable.subagent_handle, unavailable.kind));
      built.row.unavailable_reason = unavailable.reason;
      built.row.byte_cap = unavailable.byte_length.value_or(0);
    }
    if (built.row.daemon_log) daemon_log_added = true;
    built_rows.push_back(std::move(built.row));
    built_requests.push_back(std::move(built.request));
  }
  if (local) {
    built_rows.push_back(std::move(*local));
    built_requests.emplace_back();
  }
  rows = std::move(built_rows);
  catalog_requests = std::move(built_requests);
  const auto first = std::ranges::find_if(rows, [](const FeedbackArtifactRow& r) { return !r.unavailable_reason; });
  diagnostics_cursor = first == rows.end() ? std::nullopt : std::optional<std::size_t>(first - rows.begin());
  diagnostics_scroll = 0;
}

std::optional<std::size_t> FeedbackModalState::local_tui_row_index() const {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (is_local_tui_row(i)) return i;
  }
  return std::nullopt;
}

bool FeedbackModalState::is_local_tui_row(std::size_t index) const {
  if (index >= rows.size()) return false;
  const bool requested = index < catalog_requests.size() && catalog_requests[index].has_value();
  return !rows[index].daemon_log && !rows[index].path.empty() && !requested;
}

std::optional<FeedbackArtifactRequest> FeedbackModalState::catalog_request_at(std::size_t index) const {
  if (index >= catalog_requests.size()) return std::nullopt;
  return catalog_requests[index];
}

// --- Submission --------------------------------------------------------------------------------

std::uint64_t FeedbackModalState::selected_byte_total() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FeedbackArtifactRow& row = rows[i];
    if (!row.selected) continue;
    const std::uint64_t length = row.byte_length.value_or(0);
    total = feedback_saturating_add(total, catalog_request_at(i) ? length : std::min(length, row.byte_cap));
  }
  for (const core::PromptImagePart& shot : screenshots) total = feedback_saturating_add(total, shot.data.data.size());
  return total;
}

std::optional<std::size_t> FeedbackModalState::oversized_artifact_row() const {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].selected && catalog_request_at(i) && rows[i].byte_length.value_or(0) > kFeedbackArtifactSourceBound) {
      return i;
    }
  }
  return std::nullopt;
}

bool FeedbackModalState::send_blocked() const {
  return relay_unsupported || feedback_blank(resolved_text()) || status.kind == FeedbackSubmitStatus::Kind::Sending ||
         oversized_artifact_row() || estimated_upload_bytes() > kFeedbackUploadLimit;
}

bool FeedbackModalState::try_submit() {
  if (relay_unsupported) return false;
  notice = {};
  if (feedback_blank(resolved_text())) {
    notice = FeedbackNotice::error("Type a feedback message before sending.");
    return false;
  }
  if (const auto oversized = oversized_artifact_row()) {
    notice = FeedbackNotice::error(
        fmt::format("{} exceeds the compressed-retrieval source bound and cannot be sent.", rows[*oversized].name));
    return false;
  }
  if (estimated_upload_bytes() > kFeedbackUploadLimit) {
    notice = FeedbackNotice::error("The estimated upload size exceeds the send limit. Deselect one or more logs.");
    return false;
  }
  return status.kind != FeedbackSubmitStatus::Kind::Sending;
}

void FeedbackModalState::retry_after_done() {
  if (status.finished()) status = {};
}

void FeedbackModalState::mark_relay_unsupported() {
  relay_unsupported = true;
  if (status.kind == FeedbackSubmitStatus::Kind::Idle || status.kind == FeedbackSubmitStatus::Kind::Sending) {
    notice = FeedbackNotice::error(std::string(kFeedbackRelayUnsupportedNotice));
  }
}

void FeedbackModalState::clear_relay_unsupported() {
  if (!relay_unsupported) return;
  relay_unsupported = false;
  if (status.kind == FeedbackSubmitStatus::Kind::Idle || status.kind == FeedbackSubmitStatus::Kind::Sending) {
    notice = {};
  }
}

void FeedbackModalState::mark_diagnostics_stale() {
  notice = FeedbackNotice::error(std::string(kFeedbackDiagnosticsStaleNotice));
}

// --- Texts -------------------------------------------------------------------------------------

std::string feedback_screenshot_limit_message() {
  return fmt::format("Feedback is limited to {} screenshots.", kFeedbackScreenshotLimit);
}

std::string attachment_over_limit_message(std::uint64_t actual, std::uint64_t allowed) {
  return fmt::format("{} > {} bytes. Deselect attachments.", actual, allowed);
}

std::string tui_log_truncation_marker() {
  return fmt::format("[TUI log truncated to the most recent {} bytes]\n", kFeedbackLogByteCap);
}

std::string_view artifact_kind_label(const core::FeedbackArtifactKind& kind) {
  const auto known = kind.known();
  if (!known) return kind.unknown_text();
  switch (*known) {
    case FeedbackArtifactKindKnown::daemon_log: return "Daemon log";
    case FeedbackArtifactKindKnown::runtime_liveness: return "Daemon liveness trail";
    case FeedbackArtifactKindKnown::main_session: return "Main session";
    case FeedbackArtifactKindKnown::subagent_session: return "Subagent session";
  }
  return kind.unknown_text();
}

std::string format_feedback_size(std::uint64_t bytes) {
  static constexpr std::uint64_t kUnits[] = {1, 1'000, 1'000'000, 1'000'000'000, 1'000'000'000'000};
  static constexpr std::string_view kNames[] = {"B", "KB", "MB", "GB", "TB"};
  constexpr std::size_t kLast = std::size(kUnits) - 1;
  std::size_t unit = 0;
  while (unit < kLast && bytes >= kUnits[unit + 1]) ++unit;
  const auto rounded = [&](std::size_t u) {
    const std::uint64_t d = kUnits[u];
    return bytes / d + ((bytes % d) * 2 >= d && d > 1 ? 1 : 0);
  };
  std::uint64_t quotient = rounded(unit);
  if (quotient >= 1000 && unit < kLast) quotient = rounded(++unit);
  return fmt::format("{}{}", quotient, kNames[unit]);
}

std::string artifact_row_text(const FeedbackArtifactRow& row) {
  std::string_view note = "may contain diagnostic details from this session";
  if (row.unknown_kind) {
    note = "comes from a newer or older daemon version; review before sending";
  } else if (row.label == "Daemon log" || row.label == "daemon log") {
    note = "may have incidental identifying or session-related details";
  } else if (row.label == "Daemon liveness trail") {
    note = "contains runtime health, heartbeat, and stall records";
  } else if (row.label == "Main session" || row.label == "Subagent session" || row.label == "TUI log") {
    note = "will contain the content of this session";
  }
  const std::string size = row.byte_length ? format_feedback_size(*row.byte_length) : "size unavailable";
  const bool truncated = row.byte_length && *row.byte_length > row.byte_cap;
  const std::string reason = row.unavailable_reason ? fmt::format(" unavailable: {}", *row.unavailable_reason) : "";
  return fmt::format("{} ({}, {}, {}{}{})", row.name, row.label, note, size, truncated ? " truncated" : "", reason);
}

}  // namespace ow::cli::tui
