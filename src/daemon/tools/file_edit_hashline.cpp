#include "daemon/tools/file_edit_hashline.hpp"

#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "core/tool/media_type.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/tools/blocking_call.hpp"
#include "daemon/tools/file_edit.hpp"
#include "daemon/tools/file_read.hpp"
#include "daemon/tools/hashline_file_access.hpp"
#include "hashline/report.hpp"

namespace ow::daemon::tools {
namespace {

using core::ToolOutput;

constexpr std::string_view kFileEditHashlineToolName = "file_edit_hashline";

}  // namespace

ToolOutput edit_hashline_blocking(const HashlineEditRequest& request) {
  const std::string& path = request.input.path;
  const std::string& prefix = request.tool_name_prefix;
  auto bytes = read_file_bytes(request.project_root, request.file_access, path, true);
  if (!bytes) return file_access_error_output(prefix, kFileEditHashlineToolName, bytes.error());
  const std::string& text = *bytes;
  if (std::string_view(text).substr(0, kSniffBytes).find('\0') != std::string_view::npos) {
    return core::invalid_tool_input_output(prefix, kFileEditHashlineToolName, "cannot edit binary files");
  }
  if (!base::is_valid_utf8(text)) {
    const auto at = core::utf8_rejection_location(core::utf8_valid_up_to(text).value_or(text.size()), text);
    return core::invalid_tool_input_output(
        prefix, kFileEditHashlineToolName,
        fmt::format("Cannot edit file as UTF-8: invalid byte sequence at byte {} (line {}); file has {} content "
                    "lines. File bytes unchanged. Use an authorized UTF-8-converted copy.",
                    at.byte_offset, at.line, at.total_lines));
  }

  // One hashing of the old text serves the whole batch and the report.
  const auto old_lines = hashline::compute_line_hashes(text);
  auto updated = hashline::validate_and_apply(text, old_lines, request.input.edits);
  if (!updated) return ToolOutput::error(fmt::format("file_edit_hashline edit failed: {}", updated.error().display()));
  if (*updated == text) {
    return ToolOutput::success(hashline::render_edit_report(path, old_lines, hashline::split_lines(text)));
  }

  auto written = write_file_bytes(request.project_root, request.file_access, path, *updated);
  if (!written) return file_access_error_output(prefix, kFileEditHashlineToolName, written.error());
  if (*written && request.write_target) request.write_target->record(std::move(**written));

  const auto new_lines = hashline::split_lines(*updated);
  ToolOutput out = ToolOutput::success(hashline::render_edit_report(path, old_lines, new_lines));
  if (auto preview = build_diff_preview(path, text, *updated, fmt::format("edited {}", path))) {
    out.live_display = rl::Box<core::ToolLiveDisplayContent>(
        core::ToolLiveDisplayContent{core::ToolLiveDisplayContent::DiffPreview{std::move(*preview)}});
  }
  return out;
}

rt::Task<core::ToolDefinition> FileEditHashlineTool::definition() const {
  static const boost::json::value schema = boost::json::parse(
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("path":{"type":"string","description":"Project-relative file path."},)"
      R"("edits":{"type":"array","description":"Array of edit operations. Each edit has an \"op\" field (\"replace\", \"delete\", \"insert_before\", or \"insert_after\"), optional \"anchor\" (for insert ops), optional \"start\"/\"end\" (for replace/delete ops), and optional \"lines\" (array of strings for the new content).",)"
      R"("items":{"type":"object","additionalProperties":false,"properties":{)"
      R"("op":{"type":"string","enum":["replace","delete","insert_before","insert_after"]},)"
      R"("anchor":{"type":"string"},"start":{"type":"string"},"end":{"type":"string"},)"
      R"("lines":{"type":"array","items":{"type":"string"}}},)"
      R"("required":["op"]}}},)"
      R"("required":["path","edits"]})");
  co_return core::ToolDefinition{
      std::string(kFileEditHashlineToolName),
      "Apply one or more structured edits to a file using content-addressed line anchors. Each anchor is "
      "\"{line}#{hash}\" (e.g. \"3#ZPMQ\"). Read the file with file_read_hashline first to obtain fresh anchors, then "
      "pass them here.\n\n"
      "Operations:\n"
      "- replace: Replace one line (start only) or an inclusive range (start + end) with the given lines.\n"
      "- delete: Remove one line (start only) or an inclusive range (start + end). No lines payload.\n"
      "- insert_before: Insert lines before the anchor line. The anchor line is retained.\n"
      "- insert_after: Insert lines after the anchor line. The anchor line is retained.\n\n"
      "All edits in a batch are validated against the same pre-edit snapshot before any write. If any edit is "
      "stale, malformed, overlapping, or reversed, the entire batch fails and the file is not modified. Anchors are "
      "authoritative line-plus-hash pairs: a matching pair is valid even when its hash occurs elsewhere, while a "
      "mismatch fails with a specific stale-anchor error — re-read the file for fresh anchors.\n\n"
      "Payload lines must not contain newline characters. Each item in the lines array is one logical line. Empty "
      "lines arrays are invalid for replace and insert operations.",
      schema, std::nullopt, core::builtin_tool_examples(kFileEditHashlineToolName)};
}

rt::Task<ToolOutput> FileEditHashlineTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = rl::try_from_value<FileEditHashlineInput>(input);
  if (!parsed) {
    const auto* object = input.if_object();
    if (object && (object->contains("line_hash") || object->contains("new_content"))) {
      co_return core::invalid_tool_input_output(
          prefix, kFileEditHashlineToolName,
          "this tool now uses a structured batch schema: {path, edits: [{op, ...}]}. The old {path, line_hash, "
          "new_content} shape is no longer supported. Use file_read_hashline to get anchors, then pass edits with "
          "{\"op\": \"replace\", \"start\": \"<line>#<hash>\", \"lines\": [\"...\"]}.");
    }
    co_return core::invalid_tool_input_output(prefix, kFileEditHashlineToolName,
                                              "input does not match the tool schema: " + parsed.error().message);
  }
  HashlineEditRequest request{std::move(*parsed), context.project_root, prefix, context.file_access,
                              context.write_target};
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [request = std::move(request)] { return edit_hashline_blocking(request); };
  std::string owned_prefix = prefix;
  auto running = run_blocking_tool(std::move(owned_prefix), kFileEditHashlineToolName, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace ow::daemon::tools
