// Kind detection, the output parsers and `current_snapshot`'s three flows.
#include <charconv>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/source_control/command_text.hpp"
#include "daemon/source_control/source_control.hpp"

namespace ow::daemon::source_control {

namespace {

using namespace detail;

constexpr std::string_view kSnapshotTarget = "ostrawind_daemon::source_control";
using Clock = std::chrono::steady_clock;

bool has_marker(const std::filesystem::path& directory, std::string_view marker) {
  return project_fs::ancestor_has_entry(directory, marker);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  return value;
}

void log_resolved(std::string_view vcs, std::string_view branch, Clock::time_point started) {
  OW_LOG_DEBUG(kSnapshotTarget, "source-control snapshot resolved", {"vcs", vcs}, {"branch", branch},
               {"elapsed_ms", elapsed_ms(started)});
}

const std::vector<std::string> kGitDistance = {"rev-list", "--left-right", "--count", "@{upstream}...HEAD"};

std::optional<std::string> jj_label(const std::filesystem::path& directory, const CommandLimits& limits) {
  if (auto bookmarks = first_nonempty_line(run_source_control_command(directory, "jj", kJjBookmarks, limits))) {
    return bookmarks;
  }
  return first_nonempty_line(run_source_control_command(directory, "jj", kJjChange, limits));
}

std::optional<std::string> sapling_label(const std::filesystem::path& directory, const CommandLimits& limits) {
  const std::optional<std::string> bookmarks = run_source_control_command(directory, "sl", kSlBookmarks, limits);
  if (!bookmarks) return std::nullopt;
  if (auto active = first_active_bookmark(*bookmarks)) return active;
  return first_nonempty_line(run_source_control_command(directory, "sl", kSlCommit, limits));
}

}  // namespace

std::vector<std::string_view> detail::split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = core::next_code_point(text, i);
    if (base::is_unicode_whitespace(c)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> detail::lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> detail::first_active_bookmark(std::string_view bookmarks_output) {
  for (std::string_view line : lines_of(bookmarks_output)) {
    if (auto active = parse_sapling_active_bookmark(line)) return active;
  }
  return std::nullopt;
}

std::optional<SourceControlKind> detect_kind(const std::filesystem::path& directory) {
  if (has_marker(directory, ".jj")) return SourceControlKind::jj;
  if (has_marker(directory, ".sl") || has_marker(directory, ".git/sl")) return SourceControlKind::sapling;
  if (has_marker(directory, ".git")) return SourceControlKind::git;
  return std::nullopt;
}

std::optional<std::string> first_nonempty_line(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (std::string_view line : lines_of(*text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = base::trim_unicode_whitespace(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

namespace {

// A path that is not UTF-8 as git quotes it (core.quotePath): in double quotes, with C escapes
// for the quote, the backslash and control bytes, and every byte from 0x80 in octal.
std::string git_quoted(std::string_view path) {
  static constexpr char kOctal[] = "01234567";
  std::string out = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (byte < 0x20 || byte >= 0x7f) {
      out += '\\';
      out += kOctal[byte >> 6];
      out += kOctal[(byte >> 3) & 7];
      out += kOctal[byte & 7];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::vector<ChangedFile> parse_porcelain_z(std::string_view output) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = std::min(output.find('\0', start), output.size());
    if (end > start) fields.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  std::vector<ChangedFile> entries;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view field = fields[i];
    if (field.size() < 4) continue;
    const std::string_view path = field.substr(3);
    ChangedFile entry{std::string(base::trim_unicode_whitespace(base::utf8_lossy(field.substr(0, 2)))),
                      base::is_valid_utf8(path) ? std::string(path) : git_quoted(path)};
    const bool renamed_or_copied = entry.status.find_first_of("RC") != std::string::npos;
    if (!entry.status.empty() && !entry.path.empty()) entries.push_back(std::move(entry));
    if (renamed_or_copied) ++i;   // the original path belongs to this entry
  }
  return entries;
}

std::optional<std::string> parse_sapling_active_bookmark(std::string_view line) {
  line = base::trim_unicode_whitespace(line);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, blank);
  for (std::string_view token : split_whitespace(line.substr(blank + 1))) {
    if (token != "*") continue;
    while (name.ends_with('*')) name.remove_suffix(1);
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

std::optional<SourceControlSnapshot> current_snapshot(const std::filesystem::path& directory) {
  return current_snapshot(directory, CommandLimits{});
}

std::optional<SourceControlSnapshot> current_snapshot(const std::filesystem::path& directory,
                                                      const CommandLimits& limits) {
  const Clock::time_point started = Clock::now();
  if (has_marker(directory, ".jj")) {
    if (auto label = jj_label(directory, limits)) {
      log_resolved("jj", *label, started);
      return SourceControlSnapshot{SourceControlKind::jj, std::move(*label), std::nullopt, std::nullopt, std::nullopt};
    }
  }
  if (has_marker(directory, ".sl") || has_marker(directory, ".git/sl")) {
    if (auto label = sapling_label(directory, limits)) {
      log_resolved("sapling", *label, started);
      return SourceControlSnapshot{SourceControlKind::sapling, std::move(*label), std::nullopt, std::nullopt,
                                   std::nullopt};
    }
  }
  std::optional<std::string> branch = git_branch_name(directory);
  if (!branch) {
    log_resolved("none", "", started);
    return std::nullopt;
  }
  SourceControlSnapshot snapshot{SourceControlKind::git, std::move(*branch), std::nullopt, std::nullopt, std::nullopt};
  CommandLimits status_limits = limits;
  status_limits.raw_bytes = true;   // paths need not be UTF-8
  if (auto status = run_source_control_command(directory, "git", kGitStatus, status_limits)) {
    snapshot.dirty = !parse_porcelain_z(*status).empty();
  }
  if (auto line = first_nonempty_line(run_source_control_command(directory, "git", kGitDistance, limits))) {
    const std::vector<std::string_view> pieces = split_whitespace(*line);
    if (pieces.size() >= 2) {
      const std::optional<std::uint32_t> behind = parse_u32(pieces[0]);
      const std::optional<std::uint32_t> ahead = parse_u32(pieces[1]);
      if (behind && ahead) {
        snapshot.behind = behind;
        snapshot.ahead = ahead;
      }
    }
  }
  log_resolved("git", snapshot.label, started);
  return snapshot;
}

}  // namespace ow::daemon::source_control
