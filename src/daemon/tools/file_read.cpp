#include "daemon/tools/file_read.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/try.hpp"
#include "core/tool/media_type.hpp"
#include "core/tool/tool_input.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/tools/blocking_call.hpp"
#include "daemon/tools/hashline_file_access.hpp"
#include "file_outline/format.hpp"
#include "file_outline/outline.hpp"
#include "file_outline/truncate.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::tools {
namespace {

using core::ToolError;
using core::ToolOutput;

constexpr std::string_view kFileReadToolName = "file_read";
constexpr std::string_view kReadFailure = "Unable to read file contents: ";

std::string read_failure(const std::error_code& error) { return std::string(kReadFailure) + error.message(); }

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::expected<std::unique_ptr<core::ToolFile>, ToolError> open_target(const FileReadRequest& request) {
  if (request.file_access) return request.file_access->open_existing_file(request.input.path);
  auto fd = OW_TRY(project_fs::open_existing_file(request.project_dir, request.input.path));
  return core::ProjectFile::boxed(std::move(fd));
}

ToolOutput open_failure(const FileReadRequest& request, const ToolError& error) {
  if (std::holds_alternative<ToolError::InvalidInput>(error.v)) return core::tool_error(error);
  return file_access_error_output(request.tool_name_prefix, kFileReadToolName, error);
}

// Reads until `buffer` holds `want` bytes or the file ends.
std::expected<void, std::error_code> read_up_to(core::ToolFile& file, std::vector<std::uint8_t>& buffer,
                                                std::size_t want) {
  const std::size_t base = buffer.size();
  buffer.resize(base + want);
  std::size_t filled = 0;
  while (filled < want) {
    auto n = file.read_some(std::span(buffer).subspan(base + filled));
    if (!n) {
      buffer.resize(base + filled);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    filled += *n;
  }
  buffer.resize(base + filled);
  return {};
}

void record_read_provenance(const FileReadRequest& request, std::string_view content) {
  if (!request.read_provenance) return;
  request.read_provenance->record(core::ReadRecord{read_provenance_path(request.project_dir, request.input.path),
                                                   core::content_hash(content), true});
}

std::size_t char_cap(const FileReadInput& input) {
  if (input.max_bytes && *input.max_bytes >= 1 && *input.max_bytes <= 32767) {
    return static_cast<std::size_t>(*input.max_bytes);
  }
  return kDefaultCharCap;
}

ToolOutput image_answer(const FileReadRequest& request, core::ToolFile& file, std::vector<std::uint8_t> buffer,
                        std::uint64_t length, std::string_view media_type) {
  const std::string& path = request.input.path;
  switch (request.image_capability) {
    case core::ImageCapability::undetermined:
      return ToolOutput::success(core::binary_file_message(length));
    case core::ImageCapability::text_fallback:
      return ToolOutput::success(core::image_text_fallback_message(path, length, media_type));
    case core::ImageCapability::inline_image:
      break;
  }
  // The limit is known from the length: an oversized image is never pulled into memory.
  if (length > core::kImageSizeLimitBytes) return ToolOutput::success(core::image_too_large_message(length));
  if (auto read = file.read_to_end(buffer); !read) return ToolOutput::error(read_failure(read.error()));
  const std::size_t bytes_read = buffer.size();
  ToolOutput out;
  out.content = core::ToolResultContent::image(core::ToolResultContent::Image{
      std::string(media_type), rl::Bytes{std::move(buffer)},
      fmt::format("[image: {}, {} bytes, {}]", path, bytes_read, media_type)});
  return out;
}

ToolOutput map_answer(const FileReadRequest& request, std::string_view text) {
  const std::string& path = request.input.path;
  const std::size_t lines = file_outline::count_lines(text);
  const auto entries = file_outline::outline(path, text);
  if (entries && !entries->empty()) return ToolOutput::success(file_outline::format_outline(*entries, path, lines));

  const CharCapCut cut = truncate_to_char_cap(text, char_cap(request.input));
  const std::string_view lead = entries ? "[Structural outline found no definitions for "
                                        : "[Structural outline unavailable: no supported parser for ";
  std::string out;
  if (cut.cut) {
    out = fmt::format(
        "{}{}. Showing first {} of {} lines ({} chars shown, {} chars omitted). Use offset and limit to read this "
        "file in chunks.]\n\n",
        lead, path, cut.shown_lines, cut.total_lines, cut.chars_shown, cut.chars_omitted);
  } else {
    out = fmt::format("{}{}. Showing normal file content.]\n\n", lead, path);
  }
  append_numbered_lines(out, cut.text);
  return ToolOutput::success(std::move(out));
}

ToolOutput full_answer(const FileReadRequest& request, std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size() + 1);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    normalized += line;
    normalized += '\n';
    start = end + 1;
  }
  const CharCapCut cut = truncate_to_char_cap(normalized, char_cap(request.input));
  std::string out;
  if (cut.cut) {
    out = fmt::format("[Showing lines 1-{} of {} total. Use offset and limit parameters to read more.]\n\n",
                      cut.shown_lines, cut.total_lines);
  } else if (!request.input.max_bytes) {
    record_read_provenance(request, normalized);
  }
  append_numbered_lines(out, cut.text);
  return ToolOutput::success(std::move(out));
}

// Whether `tail` (at the end of a chunk) is the start of a well-formed sequence still missing
// bytes, as opposed to an invalid one.
bool unfinished_sequence(std::string_view tail) {
  if (tail.empty() || tail.size() > 3) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return false;
  }
  if (tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto c = static_cast<unsigned char>(tail[i]);
    if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
  }
  return true;
}

// Streaming UTF-8 validation and line counting over chunks.
struct LineScan {
  std::uint64_t bytes = 0;
  std::uint64_t newlines = 0;
  bool last_was_newline = false;
  std::string carry;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> invalid;   // offset, 1-based line

  void scan(std::string_view chunk) {
    if (chunk.empty()) return;
    if (!invalid) {
      std::string joined = carry + std::string(chunk);
      const std::uint64_t joined_start = bytes - carry.size();
      const std::uint64_t newlines_before = newlines - static_cast<std::uint64_t>(std::count(carry.begin(), carry.end(), '\n'));
      carry.clear();
      if (auto bad = core::utf8_valid_up_to(joined)) {
        const std::string_view rest = std::string_view(joined).substr(*bad);
        if (unfinished_sequence(rest)) {
          carry = rest;
        } else {
          const auto before = static_cast<std::uint64_t>(std::count(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(*bad), '\n'));
          invalid = std::pair{joined_start + *bad, newlines_before + before + 1};
        }
      }
    }
    bytes += chunk.size();
    newlines += static_cast<std::uint64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    last_was_newline = chunk.back() == '\n';
  }

  std::uint64_t content_lines() const {
    if (bytes == 0) return 0;
    return newlines + (last_was_newline ? 0 : 1);
  }
};

}  // namespace

std::string empty_offset_error(std::uint64_t offset) {
  return fmt::format("Requested offset {} but file has only 0 lines (valid range: none — file is empty).", offset);
}

std::filesystem::path read_provenance_path(const std::filesystem::path& project_dir, std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::path root = fs::canonical(project_dir, error); !error) return root / path;
  if (fs::path alone = fs::canonical(path, error); !error) return alone;
  return project_dir / path;
}

CharCapCut truncate_to_char_cap(std::string_view text, std::size_t cap) {
  CharCapCut out;
  out.total_lines = file_outline::count_lines(text);
  if (text.size() <= cap) {
    out.text = text;
    out.shown_lines = out.total_lines;
    return out;
  }
  out.cut = true;
  std::size_t kept_bytes = 0;
  std::size_t kept_chars = 0;
  while (kept_bytes < text.size()) {
    std::size_t nl = text.find('\n', kept_bytes);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::size_t chars = char_count(text.substr(kept_bytes, end - kept_bytes));
    if (kept_chars + chars > cap) break;
    kept_chars += chars;
    kept_bytes = end;
    ++out.shown_lines;
  }
  out.text = text.substr(0, kept_bytes);
  out.chars_shown = kept_chars;
  const std::size_t total_chars = char_count(text);
  out.chars_omitted = total_chars > kept_chars ? total_chars - kept_chars : 0;
  return out;
}

void append_numbered_lines(std::string& out, std::string_view text) {
  std::size_t number = 1;
  for (std::size_t start = 0; start < text.size(); ++number) {
    std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fmt::format_to(std::back_inserter(out), "{} | {}\n", number, line);
    start = end + 1;
  }
}

std::expected<StableWindow, std::string> read_stable_text(core::ToolFile& file, std::string_view sniffed,
                                                          std::uint64_t expected_length, std::uint64_t start,
                                                          std::optional<std::uint64_t> limit, std::size_t chunk_size,
                                                          const std::function<void()>& between_passes) {
  std::vector<std::uint8_t> chunk(chunk_size);
  LineScan first;
  first.scan(sniffed);
  for (;;) {
    auto n = file.read_some(chunk);
    if (!n) return std::unexpected(read_failure(n.error()));
    if (*n == 0) break;
    first.scan(std::string_view(reinterpret_cast<const char*>(chunk.data()), *n));
  }
  if (between_passes) between_passes();

  if (first.invalid) {
    return std::unexpected(
        core::utf8_read_rejection_message(first.invalid->first, first.invalid->second, first.content_lines()));
  }
  if (!first.carry.empty()) {
    return std::unexpected(core::utf8_read_rejection_message(first.bytes, first.newlines + 1, first.content_lines()));
  }
  auto end = file.seek(core::SeekFrom::end, 0);
  if (!end) return std::unexpected(read_failure(end.error()));
  if (*end != expected_length) {
    return std::unexpected(std::string(kReadFailure) +
                           "file changed while reading (length changed between passes)");
  }
  if (auto rewound = file.seek(core::SeekFrom::start, 0); !rewound) return std::unexpected(read_failure(rewound.error()));

  const std::string changed = std::string(kReadFailure) + "file changed while reading (re-read no longer validates as UTF-8)";
  StableWindow window;
  LineScan second;
  std::uint64_t index = 0;
  std::uint64_t emitted = 0;
  std::string current;
  auto collecting = [&] { return index >= start && (!limit || emitted < *limit); };
  auto emit = [&]() -> bool {
    if (core::utf8_valid_up_to(current)) return false;
    std::string_view line = current;
    if (line.ends_with("\r\n")) {
      line.remove_suffix(2);
    } else if (line.ends_with('\n')) {
      line.remove_suffix(1);
    }
    fmt::format_to(std::back_inserter(window.text), "{} | {}\n", index + 1, line);
    ++emitted;
    current.clear();
    return true;
  };
  for (;;) {
    auto n = file.read_some(chunk);
    if (!n) return std::unexpected(read_failure(n.error()));
    if (*n == 0) break;
    const std::string_view data(reinterpret_cast<const char*>(chunk.data()), *n);
    second.scan(data);
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t nl = data.find('\n', at);
      const std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
      if (collecting()) current.append(data.substr(at, end - at));
      if (nl != std::string_view::npos) {
        if (collecting() && !emit()) return std::unexpected(changed);
        ++index;
      }
      at = end;
    }
  }
  if (!current.empty() && collecting() && !emit()) return std::unexpected(changed);
  if (second.invalid || !second.carry.empty()) return std::unexpected(changed);
  window.total_lines = first.content_lines();
  return window;
}

ToolOutput read_file_blocking(const FileReadRequest& request) {
  const FileReadInput& input = request.input;
  auto opened = open_target(request);
  if (!opened) return open_failure(request, opened.error());
  core::ToolFile& file = **opened;

  const std::uint64_t length = file.len().value_or(0);
  const std::string_view raw_mode = input.mode ? std::string_view(*input.mode) : std::string_view("default");

  if (length == 0) {
    if (!input.offset && !input.limit && !input.max_bytes && raw_mode != "map") record_read_provenance(request, "");
    if (input.offset && *input.offset != 0) return ToolOutput::error(empty_offset_error(*input.offset));
    return ToolOutput::success("File exists but is empty (0 bytes).");
  }

  std::vector<std::uint8_t> buffer;
  if (auto sniffed = read_up_to(file, buffer, kSniffBytes); !sniffed) {
    return ToolOutput::error(read_failure(sniffed.error()));
  }
  if (std::ranges::find(buffer, std::uint8_t{0}) != buffer.end()) {
    const auto media_type = core::image_media_type(input.path);
    if (!media_type) return ToolOutput::success(core::binary_file_message(length));
    return image_answer(request, file, std::move(buffer), length, *media_type);
  }

  const bool paged = input.offset || input.limit;
  std::string_view mode;
  if (raw_mode == "map" || raw_mode == "full") {
    mode = raw_mode;
  } else if (raw_mode == "default" || raw_mode.empty()) {
    mode = (length <= kDefaultFullReadBytes || paged) ? "full" : "map";
  } else {
    return ToolOutput::error(
        fmt::format("invalid mode \"{}\": expected \"default\", \"map\", or \"full\"", raw_mode));
  }

  if (paged && mode == "full") {
    const std::uint64_t offset = input.offset.value_or(0);
    auto window = read_stable_text(file, as_text(buffer), length, offset, input.limit, kWindowChunkBytes,
                                   request.between_window_passes);
    if (!window) return ToolOutput::error(std::move(window.error()));
    const std::uint64_t total = window->total_lines;
    if (total == 0) return ToolOutput::error(empty_offset_error(offset));
    if (offset > total - 1) {
      return ToolOutput::error(fmt::format(
          "Requested offset {} but file has only {} lines (valid range: 0 to {}). Retry with offset {} and limit 1.",
          offset, total, total - 1, total - 1));
    }
    return ToolOutput::success(std::move(window->text));
  }

  // The outline limit is known from the length: a huge file is refused before it is read.
  if (mode == "map" && length > kOutlineSizeLimit) {
    return ToolOutput::success(fmt::format(
        "File too large for outline ({} bytes, limit {}). Use offset and limit to read specific sections.", length,
        kOutlineSizeLimit));
  }
  if (auto rest = file.read_to_end(buffer); !rest) return ToolOutput::error(read_failure(rest.error()));
  const std::string_view text = as_text(buffer);
  if (auto valid = core::utf8_valid_up_to(text)) {
    const core::Utf8RejectionLocation at = core::utf8_rejection_location(*valid, text);
    return ToolOutput::error(core::utf8_read_rejection_message(at.byte_offset, at.line, at.total_lines));
  }
  if (mode == "map") return map_answer(request, text);
  return full_answer(request, text);
}

rt::Task<core::ToolDefinition> FileReadTool::definition() const {
  static const boost::json::value schema = boost::json::parse(R"({"type":"object","properties":{)"
      R"("path":{"type":"string"},)"
      R"("offset":{"type":"integer","minimum":0,"description":"Zero-based line offset for paginated content reads. Ignored in map mode."},)"
      R"("limit":{"type":"integer","minimum":1,"description":"Maximum number of lines for paginated content reads. Ignored in map mode."},)"
      R"("max_bytes":{"type":"integer","minimum":0,"description":"Optional output character cap for default/full reads. Large source files are bounded instead of rejected. Successful map outlines ignore this cap and use their own outline safety limit; map fallback content honors it."},)"
      R"("mode":{"type":"string","enum":["default","map","full"],"description":"default returns full small files and outlines large files; map returns a structural outline; full returns file contents with truncation."}},)"
      R"("required":["path"]})");
  co_return core::ToolDefinition{
      std::string(kFileReadToolName),
      "Read a file. Returns contents with line numbers.\n\nFor large files (>~32 KiB raw content), automatically "
      "returns a structural outline showing functions, classes, and other definitions with line ranges. Use the "
      "outline to identify sections, then read them with offset and limit.\n\nModes:\n- default (when omitted): Full "
      "content for files under ~32 KiB raw content, structural outline for larger files.\n- \"map\": Structural "
      "outline with line ranges. Use to understand file structure before reading sections.\n- \"full\": File "
      "content, truncated to a whole-line ~32 KiB raw-content first page for large files.\n\nAfter getting an "
      "outline, use offset and limit to read specific sections.\n\nImage files are recognized by filename extension "
      "only (.png, .jpg, .jpeg, .gif, .webp). When the active model can receive image tool results, the image is "
      "returned inline up to 5 MB per image; models without that capability get metadata and guidance instead of "
      "pixels. A file without a recognized image extension is returned as a binary notice even when its bytes are "
      "an image — when it is safe and you are authorized to modify the file, copy or rename it to a supported "
      "extension and read the copy. Do not attempt OCR through other tooling.",
      schema, std::nullopt, core::builtin_tool_examples(kFileReadToolName)};
}

rt::Task<ToolOutput> FileReadTool::execute(boost::json::value input, const core::ToolContext& context) const {
  auto parsed = core::parse_tool_input<FileReadInput>(context.tool_name_prefix, kFileReadToolName, input);
  if (!parsed) co_return std::move(parsed.error());
  FileReadRequest request{std::move(*parsed),         context.project_root,  context.tool_name_prefix,
                          context.file_access,        context.read_provenance, context.image_capability,
                          {}};
  // Named arguments: gcc 12 double-frees temporaries passed to an awaited call.
  auto work = [request = std::move(request)] { return read_file_blocking(request); };
  std::string prefix = context.tool_name_prefix;
  auto running = run_blocking_tool(std::move(prefix), kFileReadToolName, std::move(work));
  co_return co_await std::move(running);
}

}  // namespace ow::daemon::tools
