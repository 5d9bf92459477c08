#include "daemon/tools/file_edit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/text_space.hpp"
#include "base/try.hpp"
#include "core/tool/line_diff.hpp"
#include "core/tool/text_window.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/tools/blocking_call.hpp"
#include "daemon/tools/edit_anchor_diagnostics.hpp"

namespace ow::daemon::tools {
namespace {

using core::DiffOp;
using core::DiffTag;
using core::ToolError;
using core::ToolOutput;
using Lines = std::vector<std::string_view>;

constexpr std::string_view kFileEditToolName = "file_edit_search_replace";
constexpr std::size_t kRegionGap = 7;
constexpr std::size_t kShownRegions = 16;
constexpr std::size_t kEditRowCut = 256;
constexpr std::size_t kPreviewBytes = 32768;
constexpr std::size_t kPreviewLines = 800;
constexpr std::size_t kPreviewCut = 384;
constexpr std::size_t kHunkLines = 48;
constexpr std::size_t kEditListedMatches = 8;

std::expected<std::unique_ptr<core::ToolFile>, ToolError> open_for_update(const EditRequest& request) {
  if (request.file_access) return request.file_access->open_existing_file_for_update(request.path);
  auto fd = OW_TRY(project_fs::open_existing_file(request.project_dir, request.path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ToolError{ToolError::FileNotFound{}});
  return core::ProjectFile::boxed(std::move(fd));
}

std::expected<std::filesystem::path, ToolError> write_back(const EditRequest& request, std::string_view content) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  if (request.file_access) return request.file_access->write_file_reporting_target(request.path, bytes);
  return project_fs::write_file(request.project_dir, request.path, bytes);
}

std::vector<std::size_t> find_matches(std::string_view content, std::string_view needle) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = content.find(needle); at != std::string_view::npos;
       at = content.find(needle, at + needle.size())) {
    offsets.push_back(at);
  }
  return offsets;
}

std::string replaced(std::string_view content, std::span<const std::size_t> offsets, std::size_t needle_size,
                     std::string_view replacement) {
  std::string out;
  out.reserve(content.size() + offsets.size() * replacement.size());
  std::size_t from = 0;
  for (std::size_t at : offsets) {
    out.append(content.substr(from, at - from));
    out.append(replacement);
    from = at + needle_size;
  }
  out.append(content.substr(from));
  return out;
}

std::string not_found_report(const EditRequest& request, std::string_view content) {
  return fmt::format("edit failed: '{}' not found in {}", truncate_with_ellipsis(request.old_string, 2048),
                     request.path) +
         anchor_diagnostics(request.path, request.old_string, content);
}

std::string occurrence_out_of_range_report(const EditRequest& request, std::span<const std::size_t> offsets,
                                           std::string_view content) {
  const std::size_t count = offsets.size();
  std::string out = fmt::format(
      "edit failed: occurrence {} does not exist: '{}' appears {} time(s) in {}; valid range is 1-{}\n",
      request.mode.nth, truncate_with_ellipsis(request.old_string, 256), count, request.path, count);
  const auto lines = line_numbers_of_matches(offsets.subspan(0, std::min(count, kEditListedMatches)), content);
  for (std::size_t i = 0; i < lines.size(); ++i) out += fmt::format("occurrence {} on line {}\n", i + 1, lines[i]);
  if (count > kEditListedMatches) out += fmt::format("…and {} more\n", count - kEditListedMatches);
  out +=
      "\nto target one site, widen old_string with surrounding context until it appears exactly once; pass an "
      "occurrence between 1 and the match count to replace a specific occurrence";
  return out;
}

std::string cut_line(std::string_view line, std::size_t limit) {
  return truncate_with_ellipsis(strip_line_ending(line), limit);
}

void append_removed_row(std::string& out, std::string_view line) {
  out += "-     | ";
  out += cut_line(line, kEditRowCut);
  out += '\n';
}

void append_added_row(std::string& out, std::size_t index, std::string_view line) {
  fmt::format_to(std::back_inserter(out), "+{:>4} | {}\n", index + 1, cut_line(line, kEditRowCut));
}

struct Window {
  std::size_t first = 0;
  std::size_t last = 0;   // inclusive
};

// Sorted, disjoint windows from possibly overlapping ones.
std::vector<Window> merged(std::vector<Window> windows) {
  std::ranges::sort(windows, {}, &Window::first);
  std::vector<Window> out;
  for (const Window& w : windows) {
    if (!out.empty() && w.first <= out.back().last + 1) {
      out.back().last = std::max(out.back().last, w.last);
    } else {
      out.push_back(w);
    }
  }
  return out;
}

// Rows of the diff inside the windows (new-line numbers): context rows for equal lines, "+"
// rows for new lines, and the removed lines of a change whose new position lies in a window
// or right after it.
void render_diff_window(std::string& out, const std::vector<DiffOp>& ops, const Lines& old_lines,
                        const Lines& new_lines, const std::vector<Window>& windows) {
  auto visit = [&](std::size_t begin, std::size_t end, bool added) {
    for (const Window& w : windows) {
      const std::size_t from = std::max(begin, w.first);
      const std::size_t to = std::min(end, w.last + 1);
      for (std::size_t j = from; j < to; ++j) {
        if (added) {
          append_added_row(out, j, new_lines[j]);
        } else {
          append_numbered_row(out, j, new_lines[j]);
        }
      }
    }
  };
  auto touches = [&](std::size_t position) {
    return std::ranges::any_of(windows, [&](const Window& w) { return position >= w.first && position <= w.last + 1; });
  };
  for (const DiffOp& op : ops) {
    if (op.tag == DiffTag::Equal) {
      visit(op.new_index, op.new_index + op.new_len, false);
      continue;
    }
    if (op.old_len > 0 && touches(op.new_index)) {
      for (std::size_t i = op.old_index; i < op.old_index + op.old_len; ++i) append_removed_row(out, old_lines[i]);
    }
    visit(op.new_index, op.new_index + op.new_len, true);
  }
}

std::string unchanged_excerpt(std::string_view content, std::string_view old_string,
                              std::string_view unchanged_summary) {
  const std::size_t at = content.find(old_string);
  if (old_string.empty() || at == std::string_view::npos) return std::string(unchanged_summary) + "\n";
  const auto h = static_cast<std::size_t>(std::count(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  const auto m = static_cast<std::size_t>(std::ranges::count(old_string, '\n'));
  const Lines lines = text_lines(content);
  return render_numbered_context(lines, lines.size(), h, h + m, fmt::format("{}\n\n", unchanged_summary));
}

void push_preview_line(core::DiffPreviewContent& preview, std::vector<core::DiffPreviewLine>& hunk_lines,
                       core::DiffPreviewLine line) {
  if (hunk_lines.size() < kHunkLines) {
    hunk_lines.push_back(std::move(line));
  } else {
    ++preview.omitted_line_count;
  }
}

std::string summary_of(const ReplaceMode& mode, std::size_t count, std::string_view path) {
  switch (mode.kind) {
    case ReplaceMode::Kind::all: return fmt::format("replaced {} occurrences in {}", count, path);
    case ReplaceMode::Kind::nth: return fmt::format("replaced occurrence {} of {} in {}", mode.nth, count, path);
    case ReplaceMode::Kind::unique: break;
  }
  return fmt::format("applied edit to {}", path);
}

std::string unchanged_summary_of(const ReplaceMode& mode, std::size_t count, std::string_view path) {
  if (mode.kind == ReplaceMode::Kind::all) return fmt::format("matched {} occurrences in {}; file unchanged", count, path);
  return fmt::format("applied edit to {} (no textual change)", path);
}

}  // namespace

std::string render_edit_excerpt(std::string_view old_content, std::string_view new_content,
                                std::string_view old_string, std::string_view summary,
                                std::string_view unchanged_summary) {
  if (old_content == new_content) return unchanged_excerpt(new_content, old_string, unchanged_summary);

  const Lines old_lines = text_lines(old_content);
  const Lines new_lines = text_lines(new_content);
  const std::size_t total = new_lines.size();
  const std::vector<DiffOp> ops = core::diff_lines(old_lines, new_lines);

  std::vector<Window> ranges;
  bool has_changes = false;   // insertions or replacements
  bool has_deletions = false;
  std::size_t lowest = 0;
  std::size_t highest = 0;
  std::size_t first_deletion = 0;
  for (const DiffOp& op : ops) {
    if (op.tag == DiffTag::Equal) continue;
    Window range{op.new_index, op.new_index};
    if (op.tag == DiffTag::Delete) {
      if (!has_deletions) first_deletion = op.new_index;
      has_deletions = true;
    } else {
      range.last = op.new_index + op.new_len - 1;
      lowest = has_changes ? std::min(lowest, range.first) : range.first;
      highest = has_changes ? std::max(highest, range.last) : range.last;
      has_changes = true;
    }
    if (!ranges.empty() && range.first <= ranges.back().last + kRegionGap) {
      ranges.back().last = std::max(ranges.back().last, range.last);
    } else {
      ranges.push_back(range);
    }
  }

  std::string out = fmt::format("{}\n\n", summary);
  if (ranges.size() <= 1) {
    if (ranges.empty()) return out;
    if (has_changes) {
      const auto b = core::non_blank_context_boundaries(total, lowest, highest, new_lines);
      render_diff_window(out, ops, old_lines, new_lines, {Window{b.before, b.after}});
      if (b.exhausted) out += "EOF\n";
      return out;
    }
    auto deleted_rows = [&] {
      for (const DiffOp& op : ops) {
        if (op.tag == DiffTag::Delete) {
          for (std::size_t i = op.old_index; i < op.old_index + op.old_len; ++i) append_removed_row(out, old_lines[i]);
        }
      }
    };
    if (total == 0 || (total == 1 && base::is_unicode_blank(new_lines[0]))) {
      deleted_rows();
      out += "EOF\n";
      return out;
    }
    const std::size_t d = first_deletion;
    const auto b = core::anchor_context_boundaries(total, d, new_lines);
    for (std::size_t j = b.before; j < d; ++j) append_numbered_row(out, j, new_lines[j]);
    deleted_rows();
    if (d < total && b.after >= d) {
      for (std::size_t j = d; j <= b.after && j < total; ++j) append_numbered_row(out, j, new_lines[j]);
    }
    if (b.exhausted) out += "EOF\n";
    return out;
  }

  std::vector<Window> windows;
  bool reached_end = false;
  for (std::size_t i = 0; i < std::min(ranges.size(), kShownRegions); ++i) {
    const auto b = core::non_blank_context_boundaries(total, ranges[i].first, ranges[i].last, new_lines);
    windows.push_back({b.before, b.after});
    reached_end = reached_end || b.exhausted;
  }
  render_diff_window(out, ops, old_lines, new_lines, merged(std::move(windows)));
  if (reached_end) out += "EOF\n";
  if (ranges.size() > kShownRegions) {
    out += fmt::format("\n… {} more changed regions not shown\n", ranges.size() - kShownRegions);
  }
  return out;
}

std::optional<core::DiffPreviewContent> build_diff_preview(std::string_view path, std::string_view old_content,
                                                           std::string_view new_content, std::string_view summary) {
  if (old_content == new_content || old_content.size() > kPreviewBytes || new_content.size() > kPreviewBytes) {
    return std::nullopt;
  }
  const Lines old_lines = text_lines(old_content);
  const Lines new_lines = text_lines(new_content);
  if (old_lines.size() > kPreviewLines || new_lines.size() > kPreviewLines) return std::nullopt;

  core::DiffPreviewContent preview;
  for (const auto& hunk : core::group_diff_ops(core::diff_lines(old_lines, new_lines), 3)) {
    if (hunk.empty()) continue;
    std::size_t old_lo = SIZE_MAX, old_hi = 0, new_lo = SIZE_MAX, new_hi = 0;
    std::vector<core::DiffPreviewLine> lines;
    for (const DiffOp& op : hunk) {
      old_lo = std::min(old_lo, op.old_index);
      old_hi = std::max(old_hi, op.old_index + op.old_len);
      new_lo = std::min(new_lo, op.new_index);
      new_hi = std::max(new_hi, op.new_index + op.new_len);
      if (op.tag == DiffTag::Equal) {
        for (std::size_t i = 0; i < op.new_len; ++i) {
          push_preview_line(preview, lines, core::DiffPreviewLine::context(cut_line(new_lines[op.new_index + i], kPreviewCut)));
        }
        continue;
      }
      for (std::size_t i = 0; i < op.old_len; ++i) {
        push_preview_line(preview, lines, core::DiffPreviewLine::removed(cut_line(old_lines[op.old_index + i], kPreviewCut)));
      }
      for (std::size_t i = 0; i < op.new_len; ++i) {
        push_preview_line(preview, lines, core::DiffPreviewLine::added(cut_line(new_lines[op.new_index + i], kPreviewCut)));
      }
    }
    if (lines.empty()) continue;
    preview.lines.push_back(core::DiffPreviewLine::hunk({old_lo + 1, old_hi - old_lo, new_lo + 1, new_hi - new_lo}));
    std::ranges::move(lines, std::back_inserter(preview.lines));
  }
  if (preview.lines.empty()) return std::nullopt;
  preview.summary = truncate_with_ellipsis(summary, kPreviewCut);
  preview.old_path = std::string(path);
  preview.new_path = std::string(path);
  return preview;
}

ToolOutput apply_search_replace(const EditRequest& request) {
  auto opened = open_for_update(request);
  if (!opened) return core::tool_error_for_tool(kFileEditToolName, opened.error());
  core::ToolFile& file = **opened;
  // Checked before reading: a huge project file is refused instead of exhausting memory.
  if (auto length = file.len(); length && *length > kEditSizeLimit) {
    return core::invalid_tool_input_output(
        request.tool_name_prefix, kFileEditToolName,
        fmt::format("file too large to edit: {} bytes (limit {} bytes)", *length, kEditSizeLimit));
  }
  std::string content;
  if (auto read = file.read_to_string(content); !read) {
    return core::tool_error_for_tool(kFileEditToolName, ToolError{ToolError::FileNotFound{}});
  }
  opened->reset();

  const std::vector<std::size_t> offsets = find_matches(content, request.old_string);
  const std::size_t count = offsets.size();
  if (count == 0) return ToolOutput::error(not_found_report(request, content));
  std::span<const std::size_t> chosen(offsets);
  switch (request.mode.kind) {
    case ReplaceMode::Kind::unique:
      if (count > 1) {
        return ToolOutput::error(multiple_matches_report(request.path, request.old_string, count, offsets, content));
      }
      break;
    case ReplaceMode::Kind::all:
      break;
    case ReplaceMode::Kind::nth:
      if (request.mode.nth > count) return ToolOutput::error(occurrence_out_of_range_report(request, offsets, content));
      chosen = chosen.subspan(static_cast<std::size_t>(request.mode.nth - 1), 1);
      break;
  }
  const std::string updated = replaced(content, chosen, request.old_string.size(), request.new_string);

  if (request.between_read_and_write) request.between_read_and_write();
  if (updated != content) {
    auto written = write_back(request, updated);
    if (!written) return core::tool_error_for_tool(kFileEditToolName, written.error());
    if (request.write_target) request.write_target->record(std::move(*written));
  }

  const std::string summary = summary_of(request.mode, count, request.path);
  std::string report = render_edit_excerpt(content, updated, request.old_string, summary,
                                           unchanged_summary_of(request.mode, count, request.path));
  if (request.had_legacy_edits) {
    report +=
        "\nnote: a legacy `edits` value was present and ignored; only the top-level old_string/new_string "
        "replacement was applied — issue any remaining edits as separate calls.\n";
  }
  ToolOutput out;
  out.content = core::ToolResultContent::blocks({core::ContentBlock{core::ContentBlock::Text{std::move(report), std::nullopt}}});
  if (auto preview = build_diff_preview(request.path, content, updated, summary)) {
    out.live_display = rl::Box<core::ToolLiveDisplayContent>(core::ToolLiveDisplayContent{
        core::ToolLiveDisplayContent::DiffPreview{std::move(*preview)}});
  }
  return out;
}

rt::Task<core::ToolDefinition> FileEditSearchReplaceTool::definition() const {
  static const boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{)"
      R"("path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"},)"
      R"("replace_all":{"type":"boolean","description":"Replace every exact non-overlapping occurrence of old_string instead of requiring a unique match. Mutually exclusive with occurrence."},)"
      R"("occurrence":{"type":"integer","minimum":1,"description":"Replace only the Nth occurrence of old_string, counted from 1 in byte order. Mutually exclusive with replace_all."}},)"
      R"("required":["path","old_string","new_string"]})");
  co_return core::ToolDefinition{
      std::string(kFileEditToolName),
      "Replace a string occurrence in a file. By default the old_string must be non-empty and appear exactly once; "
      "if it appears multiple times the edit fails and reports the matching line numbers with bounded "
      "matching-line context. Pass replace_all: true to replace every exact match, or occurrence: N (1-based) to "
      "replace the Nth match.",
      schema, std::nullopt, core::builtin_tool_examples(kFileEditToolName)};
}

rt::Task<ToolOutput> FileEditSearchReplaceTool::execute(boost::json::value input,
                                                        const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  bool had_edits = false;
  bool replace_all = false;
  bool has_occurrence = false;
  if (const auto* object = input.if_object()) {
    had_edits = object->contains("edits");
    if (const auto* value = object->if_contains("replace_all")) {
      if (!value->is_bool()) {
        co_return core::invalid_tool_input(prefix, kFileEditToolName,
                                           "replace_all must be a boolean, got " + boost::json::serialize(*value));
      }
      replace_all = value->as_bool();
    }
    if (const auto* value = object->if_contains("occurrence")) {
      has_occurrence = true;
      const bool whole = value->is_uint64() || (value->is_int64() && value->as_int64() >= 0);
      if (!whole) {
        co_return core::invalid_tool_input(prefix, kFileEditToolName,
                                           "occurrence must be an integer >= 1, got " + boost::json::serialize(*value));
      }
      if (value->to_number<std::uint64_t>() == 0) {
        co_return core::invalid_tool_input(
            prefix, kFileEditToolName, "occurrence must be an integer >= 1 (got 0); matches are counted from 1 in byte order");
      }
    }
  }
  if (replace_all && has_occurrence) {
    co_return core::invalid_tool_input(prefix, kFileEditToolName,
                                       "replace_all and occurrence are mutually exclusive: pass replace_all: true to "
                                       "replace every match, or occurrence: N to target the Nth match");
  }
  auto parsed = core::parse_tool_input<FileEditInput>(prefix, kFileEditToolName, input);
  if (!parsed) co_return std::move(parsed.error());
  if (parsed->old_string.empty()) co_return core::invalid_tool_input(prefix, kFileEditToolName, "old_string must not be empty");

  ReplaceMode mode;
  if (parsed->replace_all.value_or(false)) {
    mode.kind = ReplaceMode::Kind::all;
  } else if (parsed->occurrence) {
    mode = {ReplaceMode::Kind::nth, *parsed->occurrence};
  }
  EditRequest request{mode,
                      context.project_root,
                      prefix,
                      std::move(parsed->path),
                      std::move(parsed->old_string),
                      std::move(parsed->new_string),
                      context.file_access,
                      context.write_target,
                      had_edits,
                      {}};
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [request = std::move(request)] { return apply_search_replace(request); };
  std::string owned_prefix = prefix;
  auto running = run_blocking_tool(std::move(owned_prefix), kFileEditToolName, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace ow::daemon::tools
