#include "daemon/tools/file_read_hashline.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "core/tool/media_type.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/tools/blocking_call.hpp"
#include "daemon/tools/file_read.hpp"
#include "daemon/tools/hashline_file_access.hpp"
#include "file_outline/format.hpp"
#include "file_outline/outline.hpp"
#include "file_outline/truncate.hpp"

namespace ow::daemon::tools {
namespace {

using core::ToolOutput;
using hashline::BatchError;
using hashline::HashedLine;

constexpr std::string_view kFileReadHashlineToolName = "file_read_hashline";

ToolOutput invalid_input(const HashlineReadRequest& request, std::string_view message) {
  return core::invalid_tool_input_output(request.tool_name_prefix, kFileReadHashlineToolName, message);
}

std::size_t output_budget(const FileReadHashlineInput& input) {
  if (input.max_bytes && *input.max_bytes > 0) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(*input.max_bytes, kHashlineMaxBytesCap));
  }
  return kHashlineOutputBudget;
}

std::string omitted_marker(std::size_t omitted) { return fmt::format("[...{} lines omitted...]\n", omitted); }

// The kept text line by line, each without a carriage return before its newline, with the
// omission marker before the line at `marker_at`, or at the end when no line is there and
// `marker_at_end` is set.
void append_kept_lines(std::string& out, std::string_view kept, std::optional<std::size_t> marker_at,
                       std::size_t omitted, bool marker_at_end) {
  std::size_t position = 0;
  for (std::size_t begin = 0; begin < kept.size(); ++position) {
    const std::size_t nl = std::min(kept.find('\n', begin), kept.size());
    std::string_view line = kept.substr(begin, nl - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (marker_at == position) out += omitted_marker(omitted);
    out += line;
    out += '\n';
    begin = nl + 1;
  }
  if (marker_at && *marker_at >= position && marker_at_end) out += omitted_marker(omitted);
}

ToolOutput binary_output(const HashlineReadRequest& request, std::string&& bytes) {
  const std::string& path = request.input.path;
  const std::uint64_t size = bytes.size();
  const auto media_type = core::image_media_type(path);
  if (!media_type) return ToolOutput::success(core::binary_file_message(size));
  switch (request.image_capability) {
    case core::ImageCapability::undetermined: return ToolOutput::success(core::binary_file_message(size));
    case core::ImageCapability::text_fallback:
      return ToolOutput::success(core::image_text_fallback_message(path, size, *media_type));
    case core::ImageCapability::inline_image: break;
  }
  if (size > core::kImageSizeLimitBytes) return ToolOutput::success(core::image_too_large_message(size));
  ToolOutput out;
  out.content = core::ToolResultContent::image(core::ToolResultContent::Image{
      std::string(*media_type), rl::Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())},
      fmt::format("[image: {}, {} bytes, {}]", path, size, *media_type)});
  return out;
}

ToolOutput empty_file_output(const HashlineReadRequest& request) {
  const FileReadHashlineInput& input = request.input;
  const auto lines = hashline::compute_line_hashes("");
  for (const auto* anchor : {&input.start, &input.end}) {
    if (!*anchor) continue;
    if (auto resolved = hashline::resolve_anchor_text(**anchor, lines); !resolved) {
      return invalid_input(request, anchor_error_text(resolved.error()));
    }
  }
  if (input.offset && *input.offset > 0) return ToolOutput::error(empty_offset_error(*input.offset));
  return ToolOutput::success(
      fmt::format("File exists but is empty (0 bytes).\n1#{} | \n", lines.front().hash_text()));
}

ToolOutput map_output(const HashlineReadRequest& request, std::string_view text,
                      std::span<const HashedLine> lines) {
  const std::string& path = request.input.path;
  if (text.size() > kOutlineSizeLimit) {
    return ToolOutput::success(fmt::format(
        "File too large for outline ({} bytes, limit {}). Use offset and limit or start and end anchors to read "
        "specific sections.",
        text.size(), kOutlineSizeLimit));
  }
  const auto entries = file_outline::outline(path, text);
  if (entries && !entries->empty()) {
    std::unordered_map<std::size_t, std::string> anchors;
    for (const auto& entry : *entries) {
      if (entry.start_line >= 1 && entry.start_line <= lines.size()) {
        anchors.emplace(entry.start_line, std::string(lines[entry.start_line - 1].hash_text()));
      }
    }
    return ToolOutput::success(file_outline::format_outline_with_anchors(*entries, path, lines.size(), anchors));
  }
  const auto cut = file_outline::middle_out_truncate(render_hashline_range(lines, 0, lines.size()),
                                                     output_budget(request.input));
  std::string out =
      cut.truncated
          ? fmt::format("[Structural outline unavailable. Showing truncated hashline content ({} lines total, {} "
                        "omitted). Use start/end anchors or offset and limit to read chunks.]\n\n",
                        cut.total_lines, cut.omitted_lines)
          : std::string("[Structural outline found no definitions. Showing hashline content.]\n\n");
  std::optional<std::size_t> marker_at;
  if (cut.truncated) marker_at = cut.head_lines;
  append_kept_lines(out, cut.text, marker_at, cut.omitted_lines, cut.omitted_lines != 0);
  return ToolOutput::success(std::move(out));
}

ToolOutput anchored_output(const HashlineReadRequest& request, std::span<const HashedLine> lines) {
  const FileReadHashlineInput& input = request.input;
  std::size_t first = 0;
  std::size_t last = lines.size() - 1;
  if (input.start) {
    auto resolved = hashline::resolve_anchor_text(*input.start, lines);
    if (!resolved) return invalid_input(request, anchor_error_text(resolved.error()));
    first = *resolved;
  }
  if (input.end) {
    auto resolved = hashline::resolve_anchor_text(*input.end, lines);
    if (!resolved) return invalid_input(request, anchor_error_text(resolved.error()));
    last = *resolved;
  }
  if (last < first) {
    return invalid_input(request, fmt::format("end anchor line {} is before start line {}; re-read the file and "
                                              "provide an ordered range",
                                              last + 1, first + 1));
  }
  return ToolOutput::success(render_hashline_range(lines, first, last + 1));
}

ToolOutput numbered_output(const FileReadHashlineInput& input, std::span<const HashedLine> lines) {
  const std::uint64_t n = lines.size();
  const std::uint64_t offset = input.offset.value_or(0);
  if (offset >= n) {
    return ToolOutput::error(
        fmt::format("Requested offset {} but file has only {} lines (valid range: 0 to {}).", offset, n, n - 1));
  }
  std::uint64_t end = n;
  if (input.limit) end = std::min(n, offset + std::min(*input.limit, n - offset));
  return ToolOutput::success(
      render_hashline_range(lines, static_cast<std::size_t>(offset), static_cast<std::size_t>(end)));
}

ToolOutput whole_output(const HashlineReadRequest& request, std::string_view text, std::span<const HashedLine> lines) {
  const std::string rendered = render_hashline_range(lines, 0, lines.size());
  const std::size_t budget = output_budget(request.input);
  const bool whole = rendered.size() <= budget;  // middle_out_truncate cuts only above the budget
  std::string out = truncate_whole_lines(rendered, budget, lines.size());
  if (!request.input.max_bytes && whole && request.read_provenance) {
    request.read_provenance->record(core::ReadRecord{read_provenance_path(request.project_root, request.input.path),
                                                     core::content_hash(text), true});
  }
  return ToolOutput::success(std::move(out));
}

}  // namespace

std::string render_hashline_range(std::span<const HashedLine> lines, std::size_t first, std::size_t end) {
  std::string out;
  std::size_t size = 0;
  for (std::size_t i = first; i < end; ++i) size += lines[i].text.size() + 28;
  out.reserve(size);
  for (std::size_t i = first; i < end; ++i) {
    fmt::format_to(std::back_inserter(out), "{}#{} | {}\n", i + 1, lines[i].hash_text(), lines[i].text);
  }
  return out;
}

std::string truncate_whole_lines(std::string_view content, std::size_t budget, std::size_t line_count) {
  auto cut = file_outline::middle_out_truncate(content, budget);
  if (!cut.truncated) return std::string(content);
  std::string out =
      cut.tail_start_line > cut.total_lines
          ? fmt::format("[File has {} lines. Showing lines 1-{} ({} lines omitted in middle). Use start/end anchors "
                        "or offset and limit to read specific ranges.]\n\n",
                        line_count, cut.head_lines, cut.omitted_lines)
          : fmt::format("[File has {} lines. Showing lines 1-{} and {}-{} ({} lines omitted in middle). Use "
                        "start/end anchors or offset and limit to read specific ranges.]\n\n",
                        line_count, cut.head_lines, cut.tail_start_line, cut.total_lines, cut.omitted_lines);
  const std::size_t first_line = std::min(content.find('\n'), content.size());
  if (first_line + 1 > budget) {
    out += omitted_marker(cut.omitted_lines);
    return out;
  }
  std::optional<std::size_t> marker_at;
  if (cut.omitted_lines != 0) marker_at = cut.head_lines;
  append_kept_lines(out, cut.text, marker_at, cut.omitted_lines, true);
  return out;
}

std::string anchor_error_text(const BatchError& error) {
  if (const auto* invalid = std::get_if<BatchError::InvalidAnchor>(&error.value)) return invalid->error.display();
  if (const auto* range = std::get_if<BatchError::AnchorLineOutOfRange>(&error.value)) {
    return fmt::format("anchor line {} is out of range (file has {} lines)", range->line, range->line_count);
  }
  if (const auto* mismatch = std::get_if<BatchError::HashMismatch>(&error.value)) {
    return fmt::format("anchor line {} has hash mismatch: expected {}, actual {}. Re-read the file for fresh anchors.",
                       mismatch->line, mismatch->expected, mismatch->actual);
  }
  return error.display();
}

ToolOutput read_hashline_blocking(const HashlineReadRequest& request) {
  const FileReadHashlineInput& input = request.input;
  auto bytes = read_file_bytes(request.project_root, request.file_access, input.path, false);
  if (!bytes) return file_access_error_output(request.tool_name_prefix, kFileReadHashlineToolName, bytes.error());
  std::string& text = *bytes;
  if (text.empty()) return empty_file_output(request);
  if (std::string_view(text).substr(0, kSniffBytes).find('\0') != std::string_view::npos) {
    return binary_output(request, std::move(text));
  }
  if (!base::is_valid_utf8(text)) {
    const auto at = core::utf8_rejection_location(core::utf8_valid_up_to(text).value_or(text.size()), text);
    return ToolOutput::error(core::utf8_read_rejection_message(at.byte_offset, at.line, at.total_lines));
  }

  const auto lines = hashline::compute_line_hashes(text);
  const bool anchored = input.start || input.end;
  const bool numbered = input.offset || input.limit;
  const std::string_view mode = input.mode ? std::string_view(*input.mode) : std::string_view();
  bool map = false;
  if (mode.empty() || mode == "default") {
    map = text.size() > kHashlineOutlineThreshold && !anchored && !numbered;
  } else if (mode == "map") {
    map = true;
  } else if (mode != "full") {
    return invalid_input(request, fmt::format("invalid mode \"{}\": expected \"default\", \"map\", or \"full\"", mode));
  }
  if (map) return map_output(request, text, lines);
  if (anchored) return anchored_output(request, lines);
  if (numbered) return numbered_output(input, lines);
  return whole_output(request, text, lines);
}

rt::Task<core::ToolDefinition> FileReadHashlineTool::definition() const {
  static const boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{)"
      R"("path":{"type":"string"},)"
      R"("offset":{"type":"integer","minimum":0,"description":"Zero-based line offset for numeric pagination."},)"
      R"("limit":{"type":"integer","minimum":1,"description":"Maximum number of lines for numeric pagination."},)"
      R"("max_bytes":{"type":"integer","minimum":0,"description":"Optional output character cap for default/full reads; pagination bypasses this cap."},)"
      R"("start":{"type":"string","description":"Optional inclusive line#hash anchor where content starts; use alone to read through EOF."},)"
      R"("end":{"type":"string","description":"Optional inclusive line#hash anchor where content ends; use alone to read from BOF."},)"
      R"("mode":{"type":"string","enum":["default","map","full"],"description":"default auto-selects content or anchored map; map returns an anchored outline; full returns hashline content."}},)"
      R"("required":["path"]})");
  co_return core::ToolDefinition{
      std::string(kFileReadHashlineToolName),
      "Read a file with per-line content hashes for use with file_edit_hashline. Each content line is prefixed with "
      "a line#hash anchor such as \"3#ZPMQ | hello world\"; copy the full anchor into edit operations. Image files "
      "are recognized by filename extension only (.png, .jpg, .jpeg, .gif, .webp): when the active model can "
      "receive image tool results the image is returned inline up to 5 MB per image, and models without that "
      "capability get metadata and guidance instead of pixels. A file without a recognized image extension is "
      "returned as a binary notice even when its bytes are an image; when it is safe and you are authorized to "
      "modify the file, copy or rename it to a supported extension and read the copy rather than attempting OCR "
      "through other tooling.\n\n"
      "For large files (>75KB), default mode returns a structural outline whose every definition entry includes an "
      "editable definition-line anchor. Use the anchor with start or end for a content read; start alone reads from "
      "that line through EOF, and end alone reads from BOF through that line.\n\n"
      "Modes: default returns hashline content for smaller files and an anchored structural map for larger files; "
      "\"map\" returns the anchored structural outline; \"full\" returns hashline content with whole-line "
      "truncation. max_bytes caps default/full output; pagination bypasses that cap. Numeric offset/limit and "
      "line#hash start/end bounds are alternative pagination forms and cannot be combined. Numeric offset/limit, "
      "like start/end anchors, cannot be combined with explicit mode \"map\".\n\n"
      "Anchors are validated as authoritative line-plus-hash pairs against the current file, so re-read the file "
      "after changes.",
      schema, std::nullopt, core::builtin_tool_examples(kFileReadHashlineToolName)};
}

rt::Task<ToolOutput> FileReadHashlineTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = rl::try_from_value<FileReadHashlineInput>(input);
  if (!parsed) {
    co_return core::invalid_tool_input_output(prefix, kFileReadHashlineToolName,
                                              "input does not match the tool schema: " + parsed.error().message);
  }
  const bool anchored = parsed->start || parsed->end;
  const bool numbered = parsed->offset || parsed->limit;
  const bool map = parsed->mode == "map";
  if (anchored && numbered) {
    co_return core::invalid_tool_input_output(
        prefix, kFileReadHashlineToolName,
        "start/end anchors cannot be combined with offset/limit; re-read the file and use either numeric pagination "
        "or line#hash anchors");
  }
  if (anchored && map) {
    co_return core::invalid_tool_input_output(
        prefix, kFileReadHashlineToolName,
        "start/end anchors cannot be combined with explicit mode \"map\"; use default/full for anchored content "
        "reads or omit the anchors");
  }
  if (numbered && map) {
    co_return core::invalid_tool_input_output(
        prefix, kFileReadHashlineToolName,
        "offset/limit cannot be combined with explicit mode \"map\"; use default or full for paginated reads, or "
        "omit offset/limit for the whole outline");
  }
  HashlineReadRequest request{std::move(*parsed),  context.project_root,    prefix,
                              context.file_access, context.read_provenance, context.image_capability};
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [request = std::move(request)] { return read_hashline_blocking(request); };
  std::string owned_prefix = prefix;
  auto running = run_blocking_tool(std::move(owned_prefix), kFileReadHashlineToolName, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace ow::daemon::tools
