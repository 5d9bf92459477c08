#include "daemon/agent_loop/helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <expected>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/file_ops.hpp"
#include "base/fs_seam.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"  // codecs of std::vector<ContentBlock>
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::agent_loop::helpers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLabelFallback = "tool-call";

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Characters, not bytes: a multi-byte character becomes one "_".
std::string label_of(std::string_view call_id) {
  std::string label;
  for (std::size_t i = 0; i < call_id.size();) {
    const std::size_t next = base::ceil_char_boundary(call_id, i + 1);
    label.push_back(next == i + 1 && label_char(call_id[i]) ? call_id[i] : '_');
    i = next;
  }
  if (label.empty()) label = kLabelFallback;
  return label;
}

// A shell command of the model can plant a symbolic link at the spill name: the open never
// follows one, and an existing file gets 0600 whatever its mode was.
std::expected<void, base::FileError> write_spill_file(const fs::path& path, const std::string& text) {
  OW_TRY(base::create_directories_durably(path.parent_path()));
  const int fd = base::file_system().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::FileError{"open", path, errno});
  base::UniqueFd file(fd);
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(base::FileError{"chmod", path, errno});
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = base::write_all(file.get(), {bytes, text.size()}, path); !written) return written;
  if (auto flushed = base::full_flush(file.get(), path); !flushed) return flushed;
  return file.close(path);
}

fs::path absolute_or_unchanged(fs::path path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

}  // namespace

std::string truncate_utf8_for_marker(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t keep = base::floor_char_boundary(text, limit >= 3 ? limit - 3 : 0);
  std::string out(text.substr(0, keep));
  out.append("...");
  return out;
}

std::string clip_for_live_display(std::string_view text) {
  if (text.size() <= kLiveDisplayLimit) return std::string(text);
  std::string out(text.substr(0, base::floor_char_boundary(text, kLiveDisplayLimit)));
  out.append(kLiveDisplayClipMarker);
  return out;
}

std::string spill_label(std::string_view call_id) { return label_of(call_id); }

fs::path session_tool_results_dir(const fs::path& sessions_root, const core::SessionId& id) {
  return session_history::SessionStoreRoots::from_legacy_dir(sessions_root).v1_session_if_manifest(id) / kToolResultsDir;
}

rt::Task<core::ToolResultContent> cap_durable_tool_result_content_with_budget(
    std::string tool_name, std::string call_id, core::ToolResultContent content, fs::path storage_dir,
    std::size_t reserve, core::SessionId session_id) {
  const std::size_t cap = reserve < kDurableToolResultCap ? kDurableToolResultCap - reserve : 0;
  std::string measured;
  if (const auto* text = std::get_if<core::ToolResultContent::kText>(&content.value)) {
    if (text->size() <= cap) co_return content;
    measured = *text;
  } else if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content.value)) {
    auto json = rl::try_to_json(*blocks);
    if (json) {
      measured = std::move(*json);
    } else {
      measured = "blocks could not be serialized: ";
      measured.append(json.error().what());
    }
    if (measured.size() <= cap) co_return content;
  } else {
    co_return content;
  }

  const std::string hash = base::hex_encode(base::blake3(measured)).substr(0, 8);
  fs::path path = absolute_or_unchanged(session_tool_results_dir(storage_dir, session_id) /
                                        (label_of(call_id) + "-" + hash + ".txt"));
  // A run without a session directory has nowhere to keep the output: a relative path would
  // land in the working directory, among the project's files.
  bool written = false;
  if (!storage_dir.empty()) {
    auto handle =
        rt::spawn_blocking([path, measured]() { return write_spill_file(path, measured); }, "tool-result-spill");
    auto joined = co_await handle.join();
    written = joined && *joined;
  }

  const std::string tool = truncate_utf8_for_marker(tool_name, kMarkerFieldLimit);
  std::string marker = "[tool output truncated: tool=" + tool + "; original_bytes=" + std::to_string(measured.size());
  if (written) {
    marker.append("; spill_path=").append(truncate_utf8_for_marker(path.string(), kMarkerFieldLimit));
    marker.append("; spill_hash=").append(hash).append("]");
  } else {
    marker.append("; full_output_unavailable]");
  }
  if (marker.size() > cap) marker.resize(base::floor_char_boundary(marker, cap));
  std::string result = measured.substr(0, base::floor_char_boundary(measured, cap - marker.size()));
  result.append(marker);
  co_return core::ToolResultContent::text(std::move(result));
}

rt::Task<core::ToolResultContent> cap_durable_tool_result_content(std::string tool_name, std::string call_id,
                                                                  core::ToolResultContent content,
                                                                  fs::path storage_dir, core::SessionId session_id) {
  return cap_durable_tool_result_content_with_budget(std::move(tool_name), std::move(call_id), std::move(content),
                                                     std::move(storage_dir), 0, std::move(session_id));
}

std::optional<std::string_view> tool_result_image_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpeg";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  return std::nullopt;
}

std::expected<fs::path, std::string> persist_tool_result_image_blocking(const fs::path& dir, std::uint64_t number,
                                                                        std::string_view media_type,
                                                                        std::span<const std::uint8_t> bytes) {
  const std::optional<std::string_view> extension = tool_result_image_extension(media_type);
  if (!extension) return std::unexpected(fmt::format("unsupported image media type: {}", media_type));
  if (auto made = base::create_directories_durably(dir); !made) return std::unexpected(made.error().display());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t k = 1; k <= kToolResultImageAttempts; ++k) {
    const std::uint64_t candidate = number > kMax - k ? kMax : number + k;
    const fs::path path = dir / fmt::format("mcp-image-{}.{}", candidate, *extension);
    // Anything at the name, a symbolic link included, is a taken name.
    auto created = base::create_exclusive_nofollow(path, 0600);
    if (!created) {
      if (created.error().error_number == EEXIST) continue;
      return std::unexpected(created.error().display());
    }
    base::UniqueFd file = std::move(*created);
    auto written = base::write_all(file.get(), bytes, path);
    if (written) written = base::full_flush(file.get(), path);
    if (written) written = file.close(path);
    if (!written) {
      file = base::UniqueFd();
      base::file_system().unlink(path.c_str());   // the write error is the one reported
      return std::unexpected(written.error().display());
    }
    return path;
  }
  return std::unexpected(std::string("could not allocate a unique MCP image filename"));
}

rt::Task<std::expected<fs::path, std::string>> SessionToolResultImagePersistence::persist_image(
    std::uint64_t number, std::string media_type, std::vector<std::uint8_t> bytes) {
  auto work = [dir = dir_, number, media_type = std::move(media_type), bytes = std::move(bytes)] {
    return persist_tool_result_image_blocking(dir, number, media_type, bytes);
  };
  auto handle = rt::spawn_blocking(std::move(work), "tool-result-image");
  auto joined = co_await handle.join();
  if (!joined) {
    const std::string cause = joined.error().is_cancelled() ? std::string("task was cancelled") : joined.error().message;
    co_return std::unexpected("image persistence task failed: " + cause);
  }
  co_return std::move(*joined);
}

}  // namespace ow::daemon::agent_loop::helpers
