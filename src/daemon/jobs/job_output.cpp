#include "daemon/jobs/job_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "daemon/history/atomic_files.hpp"

namespace ow::daemon::jobs {
namespace {

std::string_view channel_word(core::JobOutputChannel channel) {
  return channel == core::JobOutputChannel::Stdout ? "stdout" : "stderr";
}

// Character boundaries of valid UTF-8; an invalid byte counts as one character.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    i += n > 0 ? static_cast<std::size_t>(n) : 1;
  }
  return starts;
}

}  // namespace

std::filesystem::path output_file_path(const std::filesystem::path& output_dir, std::string_view stem,
                                       core::JobOutputChannel channel) {
  return output_dir / fmt::format("{}.{}", stem, channel_word(channel));
}

std::string sanitize_path_component(std::string_view id) {
  std::string out;
  const std::vector<std::size_t> starts = char_starts(id);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : id.size();
    const std::string_view ch = id.substr(starts[k], end - starts[k]);
    const char c = ch[0];
    const bool keep = ch.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? c : '_');
  }
  return out;
}

std::filesystem::path subagent_log_path(const std::filesystem::path& sessions_root, const core::SessionId& session_id,
                                        std::string_view subagent_id) {
  return history::resolve_session_dir(sessions_root, session_id) /
         fmt::format("subagent-{}.jsonl", sanitize_path_component(subagent_id));
}

std::filesystem::path subagent_plan_dir(const std::filesystem::path& sessions_root, const core::SessionId& session_id,
                                        std::string_view subagent_id) {
  return history::resolve_session_dir(sessions_root, session_id) /
         fmt::format("subagent-plans-{}", sanitize_path_component(subagent_id));
}

std::filesystem::path subagent_todo_dir(const std::filesystem::path& sessions_root, const core::SessionId& session_id,
                                        std::string_view subagent_id) {
  return history::resolve_session_dir(sessions_root, session_id) /
         fmt::format("subagent-todos-{}", sanitize_path_component(subagent_id));
}

std::string join_text_blocks(std::span<const core::ContentBlock> blocks) {
  std::string out;
  bool first = true;
  for (const core::ContentBlock& block : blocks) {
    const auto* text = std::get_if<core::ContentBlock::Text>(&block.value);
    if (!text) continue;
    if (!first) out.push_back('\n');
    out += text->text;
    first = false;
  }
  return out;
}

std::string tool_output_text(const core::ToolResultContent& content) {
  switch (content.value.index()) {
    case core::ToolResultContent::kText: return std::get<core::ToolResultContent::kText>(content.value);
    case core::ToolResultContent::kBlocks: return join_text_blocks(std::get<core::ToolResultContent::kBlocks>(content.value));
    default: return std::get<core::ToolResultContent::kImage>(content.value).text_fallback;
  }
}

OutputSummary summarize_output(const core::ToolResultContent& content) {
  const std::string text = tool_output_text(content);
  OutputSummary summary;
  summary.size = text.size();
  const std::size_t from = text.size() > kOutputTailBytes ? text.size() - kOutputTailBytes : 0;
  summary.tail = base::utf8_lossy(std::string_view(text).substr(from));
  return summary;
}

std::string truncate_to_char_boundary(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  while (max > 0 && (static_cast<unsigned char>(text[max]) & 0xC0) == 0x80) --max;
  return std::string(text.substr(0, max));
}

std::optional<std::string> extract_tool_output_text(const core::ToolResultContent& content, std::size_t max) {
  const std::string text = tool_output_text(content);
  if (base::is_ascii_blank(text)) return std::nullopt;
  return truncate_to_char_boundary(text, max);
}

std::string first_line_truncated(std::string_view text, std::size_t max) {
  std::string_view line = text;
  if (const auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  const std::vector<std::size_t> starts = char_starts(line);
  if (starts.size() <= max) return std::string(line);
  const std::size_t keep = max >= 3 ? max - 3 : 0;
  return std::string(line.substr(0, starts[keep])) + "...";
}

std::expected<std::string, std::error_code> read_output_tail(const std::filesystem::path& path, std::uint64_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = size > max ? size - max : 0;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size - offset));
  std::size_t got = 0;
  // A file that shrinks meanwhile gives what is left; one that grows keeps the tail as measured.
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return base::utf8_lossy(bytes);
}

std::optional<core::JobSnapshotCurrentTool> current_tool_from_history(std::span<const core::Message> messages) {
  std::set<std::string> answered;
  for (const core::Message& m : messages) {
    if (const auto* results = std::get_if<core::Message::ToolResult>(&m.value)) {
      for (const core::ToolResult& r : results->results) answered.insert(r.tool_use_id);
    }
  }
  for (const core::Message& m : messages) {
    const auto* assistant = std::get_if<core::Message::Assistant>(&m.value);
    if (!assistant) continue;
    for (const core::ContentBlock& block : assistant->blocks) {
      const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
      if (!use || answered.contains(use->id)) continue;
      core::JobSnapshotCurrentTool tool;
      tool.tool_name = use->name;
      tool.started_at = assistant->emitted_at;
      const boost::json::object* object = use->input.if_object();
      const boost::json::value* command = object ? object->if_contains("command") : nullptr;
      if (command && command->is_string() && !command->as_string().empty()) {
        tool.brief = first_line_truncated(std::string_view(command->as_string()), 120);
      } else {
        const bool empty = use->input.is_null() || (object && object->empty()) ||
                           (use->input.is_array() && use->input.as_array().empty());
        if (!empty) tool.brief = first_line_truncated(boost::json::serialize(use->input), 120);
      }
      return tool;
    }
  }
  return std::nullopt;
}

std::string summarize_activity(std::span<const core::Message> messages) {
  std::vector<std::string> lines;
  for (const core::Message& m : messages) {
    if (const auto* user = std::get_if<core::Message::User>(&m.value)) {
      lines.push_back("[user] " + first_line_truncated(user->content, 120));
    } else if (const auto* assistant = std::get_if<core::Message::Assistant>(&m.value)) {
      const std::string text = join_text_blocks(assistant->blocks);
      if (!text.empty()) lines.push_back("[assistant] " + first_line_truncated(text, 200));
    } else if (const auto* results = std::get_if<core::Message::ToolResult>(&m.value)) {
      for (const core::ToolResult& r : results->results) {
        std::string body;
        switch (r.content.value.index()) {
          case core::ToolResultContent::kText:
            body = first_line_truncated(std::get<core::ToolResultContent::kText>(r.content.value), 80);
            break;
          case core::ToolResultContent::kBlocks:
            body = first_line_truncated(join_text_blocks(std::get<core::ToolResultContent::kBlocks>(r.content.value)), 80);
            break;
          default: body = "(image)";
        }
        lines.push_back(fmt::format("[tool_result]{} {}", r.is_error.value_or(false) ? " [error]" : "", body));
      }
    }
  }
  if (lines.size() > 10) lines.erase(lines.begin(), lines.end() - 10);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t added = (i > 0 ? 1 : 0) + lines[i].size();
    if (out.size() + added > 4095) {
      out += "\n...(truncated)";
      break;
    }
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace ow::daemon::jobs
