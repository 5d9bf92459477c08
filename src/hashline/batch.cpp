#include "base/try.hpp"
#include "hashline/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace ow::hashline {

std::string BatchError::display() const {
  struct Visitor {
    std::string operator()(const InvalidAnchor& e) const {
      return fmt::format("edit[{}] invalid anchor: {}", e.edit_index, e.error.display());
    }
    std::string operator()(const AnchorLineOutOfRange& e) const {
      return fmt::format("edit[{}] anchor line {} is out of range (file has {} lines)", e.edit_index,
                         e.line, e.line_count);
    }
    std::string operator()(const HashMismatch& e) const {
      return fmt::format(
          "edit[{}] anchor line {} has hash mismatch: expected {}, actual {}. Re-read the file for "
          "fresh anchors.",
          e.edit_index, e.line, e.expected, e.actual);
    }
    std::string operator()(const EmptyBatch&) const { return "batch must contain at least one edit"; }
    std::string operator()(const NewlineInPayload& e) const {
      return fmt::format("edit[{}] line[{}] must not contain newline characters", e.edit_index, e.line_index);
    }
    std::string operator()(const FieldProblem& e) const {
      using K = FieldProblem::Kind;
      switch (e.kind) {
        case K::replace_without_lines:
          return fmt::format("edit[{}] replace requires a non-empty `lines` array", e.edit_index);
        case K::delete_with_lines:
          return fmt::format("edit[{}] delete must not include `lines`", e.edit_index);
        case K::insert_without_anchor_or_lines:
          return fmt::format("edit[{}] insert_before/insert_after require `anchor` and non-empty `lines`",
                             e.edit_index);
        case K::span_without_start:
          return fmt::format("edit[{}] replace/delete require `start`", e.edit_index);
        case K::inconsistent_fields:
          return fmt::format("edit[{}] has fields inconsistent with its `op`", e.edit_index);
        case K::delete_sole_empty_line:
          return fmt::format(
              "edit[{}] cannot delete the sole synthetic line of an empty file; use replace with a non-empty "
              "`lines` array",
              e.edit_index);
        case K::insertion_inside_span:
          return fmt::format("edit[{}] insertion anchor is inside a replace/delete span", e.edit_index);
      }
      return {};
    }
    std::string operator()(const InsertAfterEofMarker& e) const {
      return fmt::format("edit[{}] insert_after on EOF marker (line {}) is not valid", e.edit_index, e.line);
    }
    std::string operator()(const ReversedRange& e) const {
      return fmt::format("edit[{}] range end {} is before start {}", e.edit_index, e.end_line, e.start_line);
    }
    std::string operator()(const OverlappingSpans& e) const {
      return fmt::format("edit[{}] and edit[{}] have overlapping spans", e.first, e.second);
    }
  };
  return std::visit(Visitor{}, value);
}

std::expected<std::size_t, BatchError> resolve_anchor(const ParsedAnchor& anchor,
                                                      std::span<const HashedLine> lines,
                                                      std::size_t edit_index) {
  // Line 0 never comes out of parse_anchor; refuse it rather than index before the first line.
  if (anchor.line == 0 || anchor.line > lines.size()) {
    return std::unexpected(BatchError{BatchError::AnchorLineOutOfRange{edit_index, anchor.line, lines.size()}});
  }
  const auto index = static_cast<std::size_t>(anchor.line - 1);
  const auto actual = lines[index].hash_text();
  if (actual != anchor.hash) {
    return std::unexpected(
        BatchError{BatchError::HashMismatch{edit_index, anchor.line, anchor.hash, std::string(actual)}});
  }
  return index;
}

std::expected<std::size_t, BatchError> resolve_anchor_text(std::string_view text,
                                                           std::span<const HashedLine> lines) {
  auto parsed = parse_anchor(text);
  if (!parsed) return std::unexpected(BatchError{BatchError::InvalidAnchor{0, std::move(parsed).error()}});
  return resolve_anchor(*parsed, lines, 0);
}

namespace {

using Problem = BatchError::FieldProblem::Kind;

struct ResolvedEdit {
  OpKind op = OpKind::replace;
  std::size_t start = 0;  // inclusive; for an insert both ends are the anchor's index
  std::size_t end = 0;
  const std::vector<std::string>* lines = nullptr;  // none for delete
  std::size_t edit_index = 0;

  bool is_span() const { return op == OpKind::replace || op == OpKind::delete_; }
};

std::unexpected<BatchError> fail(Problem kind, std::size_t edit_index) {
  return std::unexpected(BatchError{BatchError::FieldProblem{kind, edit_index}});
}

bool has_lines(const BatchEdit& edit) { return edit.lines && !edit.lines->empty(); }

std::expected<std::size_t, BatchError> resolve_text(const std::string& text, std::span<const HashedLine> lines,
                                                    std::size_t edit_index) {
  auto parsed = parse_anchor(text);
  if (!parsed) return std::unexpected(BatchError{BatchError::InvalidAnchor{edit_index, std::move(parsed).error()}});
  return resolve_anchor(*parsed, lines, edit_index);
}

// `start` and the optional `end` of a replace or delete, resolved and ordered.
std::expected<ResolvedEdit, BatchError> resolve_span(const BatchEdit& edit, std::span<const HashedLine> lines,
                                                     std::size_t edit_index) {
  ResolvedEdit out{edit.op, 0, 0, nullptr, edit_index};
  auto start = resolve_text(*edit.start, lines, edit_index);
  if (!start) return std::unexpected(std::move(start).error());
  out.start = out.end = *start;
  if (edit.end) {
    auto end = resolve_text(*edit.end, lines, edit_index);
    if (!end) return std::unexpected(std::move(end).error());
    if (*end < *start) {
      return std::unexpected(BatchError{BatchError::ReversedRange{edit_index, *end + 1, *start + 1}});
    }
    out.end = *end;
  }
  return out;
}

std::expected<ResolvedEdit, BatchError> resolve_edit(const BatchEdit& edit, std::span<const HashedLine> lines,
                                                     std::size_t edit_index, bool final_newline) {
  if (edit.lines) {
    for (std::size_t i = 0; i < edit.lines->size(); ++i) {
      if ((*edit.lines)[i].find_first_of("\r\n") != std::string::npos) {
        return std::unexpected(BatchError{BatchError::NewlineInPayload{edit_index, i}});
      }
    }
  }
  switch (edit.op) {
    case OpKind::insert_before:
    case OpKind::insert_after: {
      if (!edit.anchor) return fail(Problem::insert_without_anchor_or_lines, edit_index);
      if (edit.start || edit.end) return fail(Problem::inconsistent_fields, edit_index);
      if (!has_lines(edit)) return fail(Problem::insert_without_anchor_or_lines, edit_index);
      auto at = OW_TRY(resolve_text(*edit.anchor, lines, edit_index));
      if (edit.op == OpKind::insert_after && final_newline && at == lines.size() - 1) {
        return std::unexpected(BatchError{BatchError::InsertAfterEofMarker{edit_index, at + 1}});
      }
      return ResolvedEdit{edit.op, at, at, &*edit.lines, edit_index};
    }
    case OpKind::replace: {
      if (!edit.start) return fail(Problem::span_without_start, edit_index);
      if (edit.anchor) return fail(Problem::inconsistent_fields, edit_index);
      if (!has_lines(edit)) return fail(Problem::replace_without_lines, edit_index);
      auto span = resolve_span(edit, lines, edit_index);
      if (span) span->lines = &*edit.lines;
      return span;
    }
    case OpKind::delete_: {
      if (!edit.start) return fail(Problem::span_without_start, edit_index);
      if (edit.anchor) return fail(Problem::inconsistent_fields, edit_index);
      if (edit.lines) return fail(Problem::delete_with_lines, edit_index);
      auto span = resolve_span(edit, lines, edit_index);
      if (span && lines.size() == 1 && lines[0].text.empty()) return fail(Problem::delete_sole_empty_line, edit_index);
      return span;
    }
  }
  return fail(Problem::inconsistent_fields, edit_index);
}

std::expected<void, BatchError> check_conflicts(std::span<const ResolvedEdit> edits, std::optional<std::size_t> eof) {
  const auto is_eof_delete = [&](const ResolvedEdit& e) {
    return e.op == OpKind::delete_ && eof && e.start == *eof && e.end == *eof;
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const ResolvedEdit& a = edits[i];
    if (is_eof_delete(a)) continue;
    for (std::size_t j = i + 1; j < edits.size(); ++j) {
      const ResolvedEdit& b = edits[j];
      if (is_eof_delete(b)) continue;
      if (a.is_span() && b.is_span()) {
        if (a.start <= b.end && b.start <= a.end) {
          return std::unexpected(BatchError{BatchError::OverlappingSpans{a.edit_index, b.edit_index}});
        }
      } else if (a.is_span() != b.is_span()) {
        const ResolvedEdit& span = a.is_span() ? a : b;
        const ResolvedEdit& insert = a.is_span() ? b : a;
        if (insert.start >= span.start && insert.start <= span.end) {
          return fail(Problem::insertion_inside_span, insert.edit_index);
        }
      }
    }
  }
  return {};
}

// What happens at one pre-edit line. Spans are disjoint and no insert lies inside one, so a
// line starts at most one span, and a line with inserts starts none.
struct Slot {
  std::vector<std::string_view> before;
  std::vector<std::string_view> after;
  const ResolvedEdit* span = nullptr;
};

}  // namespace

std::expected<std::string, BatchError> validate_and_apply(std::string_view text, std::span<const BatchEdit> edits) {
  const auto lines = compute_line_hashes(text);
  return validate_and_apply(text, lines, edits);
}

std::expected<std::string, BatchError> validate_and_apply(std::string_view text, std::span<const HashedLine> lines,
                                                          std::span<const BatchEdit> edits) {
  if (edits.empty()) return std::unexpected(BatchError{BatchError::EmptyBatch{}});
  const bool final_newline = text.ends_with('\n');
  const std::optional<std::size_t> eof = final_newline ? std::optional(lines.size() - 1) : std::nullopt;

  std::vector<ResolvedEdit> resolved;
  resolved.reserve(edits.size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto edit = OW_TRY(resolve_edit(edits[i], lines, i, final_newline));
    resolved.push_back(edit);
  }
  OW_TRY(check_conflicts(resolved, eof));

  std::map<std::size_t, Slot> slots;
  for (const ResolvedEdit& e : resolved) {
    if (e.op == OpKind::delete_ && eof && e.start == *eof && e.end == *eof) continue;  // changes nothing
    Slot& slot = slots[e.start];
    switch (e.op) {
      case OpKind::insert_before: slot.before.insert(slot.before.end(), e.lines->begin(), e.lines->end()); break;
      case OpKind::insert_after: slot.after.insert(slot.after.end(), e.lines->begin(), e.lines->end()); break;
      case OpKind::replace:
      case OpKind::delete_: slot.span = &e; break;
    }
  }

  // The output list with untouched runs of lines kept as one piece each: joining the pieces
  // with "\n" gives the same text as joining their lines.
  std::vector<std::string_view> pieces;
  const auto offset = [&](std::size_t i) { return static_cast<std::size_t>(lines[i].text.data() - text.data()); };
  const auto run = [&](std::size_t from, std::size_t to) {  // lines [from, to)
    if (from < to) pieces.push_back(text.substr(offset(from), offset(to - 1) + lines[to - 1].text.size() - offset(from)));
  };
  std::size_t next = 0;
  for (const auto& [index, slot] : slots) {
    run(next, index);
    pieces.insert(pieces.end(), slot.before.begin(), slot.before.end());
    if (slot.span) {
      if (slot.span->op == OpKind::replace) pieces.insert(pieces.end(), slot.span->lines->begin(), slot.span->lines->end());
      next = slot.span->end + 1;
      continue;
    }
    pieces.push_back(lines[index].text);
    pieces.insert(pieces.end(), slot.after.begin(), slot.after.end());
    next = index + 1;
  }
  run(next, lines.size());

  if (final_newline && !pieces.empty()) {
    // A piece's last line is empty when the piece is empty or ends with a newline.
    if (pieces.size() == 1 && pieces[0].empty()) {
      pieces.emplace_back();
    } else if (!pieces.back().empty() && !pieces.back().ends_with('\n')) {
      pieces.emplace_back();
    }
  }
  std::size_t size = pieces.empty() ? 0 : pieces.size() - 1;
  for (const auto piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += pieces[i];
  }
  return out;
}

}  // namespace ow::hashline
