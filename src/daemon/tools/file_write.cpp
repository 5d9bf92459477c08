#include "daemon/tools/file_write.hpp"

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/tool/tool_input.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/tools/blocking_call.hpp"
#include "daemon/tools/edit_anchor_diagnostics.hpp"

namespace ow::daemon::tools {
namespace {

using core::ToolError;
using core::ToolOutput;

constexpr std::string_view kFileWriteToolName = "file_write";
constexpr std::size_t kPreviewLines = 10;
constexpr std::size_t kPreviewLineBytes = 768;

bool target_exists(const FileWriteRequest& request) {
  if (request.file_access) return request.file_access->write_target_exists(request.path);
  return project_fs::resolve_existing_path(request.root, request.path).has_value();
}

// A failed probe counts as no file: the write itself reports any refusal.
std::optional<std::uint64_t> existing_file_len(const FileWriteRequest& request) {
  if (request.file_access) {
    auto opened = request.file_access->open_existing_file(request.path);
    if (!opened) return std::nullopt;
    auto length = (*opened)->len();
    if (!length) return std::nullopt;
    return *length;
  }
  auto resolved = project_fs::resolve_existing_path(request.root, request.path);
  if (!resolved) return std::nullopt;
  std::error_code error;
  const auto size = std::filesystem::file_size(*resolved, error);
  if (error) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

std::expected<std::filesystem::path, ToolError> write_content(const FileWriteRequest& request) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(request.content.data()),
                                            request.content.size());
  if (request.file_access) return request.file_access->write_file_reporting_target(request.path, bytes);
  return project_fs::write_file(request.root, request.path, bytes);
}

}  // namespace

bool is_accidental_clobber(std::uint64_t replacement, std::uint64_t existing) {
  // replacement < 100 keeps the product far from overflow.
  return replacement < kClobberGuardBytes && replacement * kClobberGuardRatio < existing;
}

std::optional<core::DiffPreviewContent> build_write_preview(std::string_view path, bool existed,
                                                            std::string_view content, std::string_view summary) {
  if (content.empty()) return std::nullopt;
  core::DiffPreviewContent preview;
  preview.summary = std::string(summary);
  if (existed) preview.old_path = std::string(path);
  preview.new_path = std::string(path);
  // The first lines as text_lines splits them, and only a count of the rest: a large file's
  // lines are never held as a list.
  std::size_t start = 0;
  while (start < content.size() && preview.lines.size() < kPreviewLines) {
    const std::size_t nl = content.find('\n', start);
    std::string_view line = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    preview.lines.push_back(core::DiffPreviewLine::added(truncate_with_ellipsis(line, kPreviewLineBytes)));
    start = nl == std::string_view::npos ? content.size() : nl + 1;
  }
  if (start < content.size()) {
    const std::string_view rest = content.substr(start);
    // One line per line feed, and one more for text after the last.
    preview.omitted_line_count =
        static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + (rest.back() == '\n' ? 0 : 1);
  }
  return preview;
}

ToolOutput write_file_blocking(FileWriteRequest request) {
  const bool existed = target_exists(request);
  const std::uint64_t length = request.content.size();
  if (auto existing = existing_file_len(request); existing && is_accidental_clobber(length, *existing)) {
    return core::tool_error(ToolError{ToolError::Unavailable{fmt::format(
        "refusing to overwrite `{}` ({} bytes) with a {}-byte replacement: this looks like an accidental clobber of "
        "a much larger file. Delete the file first and re-create it with the intended content.",
        request.path, *existing, length)}});
  }
  auto written = write_content(request);
  if (!written) return core::tool_error_for_tool(kFileWriteToolName, written.error());
  if (request.write_target) request.write_target->record(std::move(*written));

  std::string summary = fmt::format("wrote {} bytes to {}", length, request.path);
  auto preview = build_write_preview(request.path, existed, request.content, summary);
  ToolOutput out = ToolOutput::success(std::move(summary));
  if (preview) {
    out.live_display = rl::Box<core::ToolLiveDisplayContent>(
        core::ToolLiveDisplayContent{core::ToolLiveDisplayContent::DiffPreview{std::move(*preview)}});
  }
  return out;
}

rt::Task<core::ToolDefinition> FileWriteTool::definition() const {
  static const boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{)"
      R"("path":{"type":"string","description":"Path to the file to write. Relative paths resolve against the current working directory; absolute paths inside the project are also accepted."},)"
      R"("content":{"type":"string","description":"The complete file content to write. Generate the full file text and pass it here."}},)"
      R"("required":["path","content"]})");
  co_return core::ToolDefinition{
      std::string(kFileWriteToolName),
      "Write content to a file in the project. Creates parent directories if needed. Refuses to overwrite a much "
      "larger file with a very small replacement; in that case, delete the file first and re-create it.",
      schema, std::nullopt, core::builtin_tool_examples(kFileWriteToolName)};
}

rt::Task<ToolOutput> FileWriteTool::execute(boost::json::value input, const core::ToolContext& context) const {
  const std::string& prefix = context.tool_name_prefix;
  auto parsed = core::parse_tool_input<FileWriteInput>(prefix, kFileWriteToolName, input);
  if (!parsed) co_return std::move(parsed.error());
  FileWriteRequest request{context.project_root, std::move(parsed->path), std::move(parsed->content),
                           context.file_access, context.write_target};
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [request = std::move(request)]() mutable { return write_file_blocking(std::move(request)); };
  std::string owned_prefix = prefix;
  auto running = run_blocking_tool(std::move(owned_prefix), kFileWriteToolName, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace ow::daemon::tools
