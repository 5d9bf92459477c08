// `repository_status_snapshot`'s three flows and the changed-file list they share.
#include "daemon/source_control/repository_status.hpp"

#include <algorithm>
#include <array>

#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "daemon/source_control/command_text.hpp"

namespace ow::daemon::source_control {

namespace {

using namespace detail;
namespace fs = std::filesystem;

constexpr std::size_t kMaxListedFiles = 100;
constexpr std::size_t kMaxListedPathBytes = 200;

std::optional<std::string> line_of(const fs::path& directory, std::string_view program,
                                   const std::vector<std::string>& args) {
  return first_nonempty_line(run_source_control_command(directory, program, args));
}

void set_changed_files(RepositoryStatusSnapshot& snapshot, std::vector<ChangedFile> entries) {
  CappedChangedFiles capped = cap_changed_files(std::move(entries));
  snapshot.changed_files = std::move(capped.kept);
  snapshot.omitted_count = capped.omitted_count;
  const bool dirty = !snapshot.changed_files.empty() || snapshot.omitted_count != 0;
  snapshot.working_tree = dirty ? WorkingTreeState::Dirty : WorkingTreeState::Clean;
}

RepositoryStatusSnapshot jujutsu_status(const fs::path& directory) {
  RepositoryStatusSnapshot snapshot;
  snapshot.kind = SourceControlKind::jj;
  snapshot.head_kind = HeadKind::WorkingCopy;
  snapshot.root = line_of(directory, "jj", {"root"}).value_or(directory.string());
  std::optional<std::string> bookmarks = line_of(directory, "jj", kJjBookmarks);
  std::optional<std::string> change = line_of(directory, "jj", kJjChange);
  snapshot.head = bookmarks ? std::move(bookmarks) : std::move(change);
  std::vector<ChangedFile> entries;
  if (const std::optional<std::string> status = run_source_control_command(directory, "jj", {"status"})) {
    // The summary lines around the file list are not files.
    constexpr std::array<std::string_view, 3> kSummaries = {"Working copy", "Parent commit", "The working copy"};
    for (std::string_view line : lines_of(*status)) {
      if (std::ranges::any_of(kSummaries, [&](std::string_view prefix) { return line.starts_with(prefix); })) continue;
      if (auto entry = parse_short_status_line(line)) entries.push_back(std::move(*entry));
    }
  }
  set_changed_files(snapshot, std::move(entries));
  return snapshot;
}

// The first of "remote/main", "main" and "master" that some line of `sl bookmark` starts with.
std::optional<std::string> default_sapling_bookmark(std::string_view bookmarks_output) {
  const std::vector<std::string_view> lines = lines_of(bookmarks_output);
  for (std::string_view candidate : {"remote/main", "main", "master"}) {
    for (std::string_view line : lines) {
      const std::vector<std::string_view> tokens = split_whitespace(line);
      if (!tokens.empty() && tokens.front() == candidate) return std::string(candidate);
    }
  }
  return std::nullopt;
}

RepositoryStatusSnapshot sapling_status(const fs::path& directory) {
  RepositoryStatusSnapshot snapshot;
  snapshot.kind = SourceControlKind::sapling;
  snapshot.root = line_of(directory, "sl", {"root"}).value_or(directory.string());
  const std::optional<std::string> bookmarks = run_source_control_command(directory, "sl", kSlBookmarks);
  std::optional<std::string> bookmark = bookmarks ? first_active_bookmark(*bookmarks) : std::nullopt;
  std::optional<std::string> commit = line_of(directory, "sl", kSlCommit);
  const std::optional<std::string> status = run_source_control_command(directory, "sl", {"status"});
  set_changed_files(snapshot, status ? parse_short_status(*status) : std::vector<ChangedFile>{});
  if (bookmarks) snapshot.default_base = default_sapling_bookmark(*bookmarks);
  snapshot.head_kind = bookmark ? HeadKind::ActiveBookmark : HeadKind::CurrentCommit;
  snapshot.head = bookmark ? std::move(bookmark) : std::move(commit);
  return snapshot;
}

// After the toplevel, the flow's other commands depend on nothing but the toplevel's success, so
// they all start at once, those the flow may not consult included (short head, the two branch
// tests): their answers are read only where the sequential flow would have asked. Every one is a
// read-only query, so asking more changes no result.
std::optional<RepositoryStatusSnapshot> git_status(const fs::path& directory) {
  std::optional<std::string> toplevel = line_of(directory, "git", {"rev-parse", "--show-toplevel"});
  if (!toplevel) return std::nullopt;
  enum : std::size_t { branch_of, verify_of, short_of, origin_of, main_of, master_of, status_of };
  CommandLimits status_limits;
  status_limits.raw_bytes = true;
  std::vector<std::optional<std::string>> out = run_source_control_commands(
      directory, "git",
      {{"branch", "--show-current"},
       {"rev-parse", "--verify", "HEAD"},
       {"rev-parse", "--short", "HEAD"},
       {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"},
       {"show-ref", "--verify", "--quiet", "refs/heads/main"},
       {"show-ref", "--verify", "--quiet", "refs/heads/master"},
       kGitStatus},
      status_limits);
  // Only the status may hold bytes that are not UTF-8 (an untracked name; the parse quotes it):
  // the names and refs of the other answers are taken as text or not at all.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (i != status_of && out[i] && !base::is_valid_utf8(*out[i])) out[i].reset();
  RepositoryStatusSnapshot snapshot;
  snapshot.kind = SourceControlKind::git;
  snapshot.root = std::move(*toplevel);
  std::optional<std::string> branch = first_nonempty_line(out[branch_of]);
  // `git branch --show-current` names the branch of a repository without commits too, so
  // whether HEAD resolves to a commit is asked either way: a branch without one is unborn.
  const bool head_verifies = out[verify_of].has_value();
  if (!head_verifies) {
    snapshot.head_kind = HeadKind::Unborn;
  } else if (branch) {
    snapshot.head_kind = HeadKind::Branch;
    snapshot.head = std::move(branch);
  } else {
    snapshot.head_kind = HeadKind::Detached;
    snapshot.head = first_nonempty_line(out[short_of]);
  }
  if (std::optional<std::string> origin = first_nonempty_line(out[origin_of])) {
    constexpr std::string_view kOrigin = "origin/";
    snapshot.default_base = origin->starts_with(kOrigin) ? origin->substr(kOrigin.size()) : std::move(*origin);
  } else if (out[main_of]) {
    snapshot.default_base = std::string("main");
  } else if (out[master_of]) {
    snapshot.default_base = std::string("master");
  }
  if (out[status_of]) {
    set_changed_files(snapshot, parse_porcelain_z(*out[status_of]));
  } else {
    snapshot.working_tree = WorkingTreeState::Unavailable;
  }
  return snapshot;
}

}  // namespace

CappedChangedFiles cap_changed_files(std::vector<ChangedFile> entries) {
  CappedChangedFiles capped;
  for (ChangedFile& entry : entries) {
    if (capped.kept.size() >= kMaxListedFiles || entry.path.size() > kMaxListedPathBytes) {
      ++capped.omitted_count;
    } else {
      capped.kept.push_back(std::move(entry));
    }
  }
  std::ranges::stable_sort(capped.kept, [](const ChangedFile& a, const ChangedFile& b) {
    // std::string compares as unsigned bytes, whatever the signedness of char.
    if (a.path != b.path) return a.path < b.path;
    return a.status < b.status;
  });
  return capped;
}

std::optional<ChangedFile> parse_short_status_line(std::string_view line) {
  line = base::trim_unicode_whitespace_end(line);
  if (line.size() < 3) return std::nullopt;
  const std::size_t first = base::decode_utf8_at(line, 0).second;
  const std::size_t second = first < line.size() ? first + base::decode_utf8_at(line, first).second : first;
  ChangedFile entry{std::string(base::trim_unicode_whitespace(line.substr(0, first))),
                    std::string(base::trim_unicode_whitespace(line.substr(std::min(second, line.size()))))};
  if (entry.status.empty() || entry.path.empty()) return std::nullopt;
  return entry;
}

std::vector<ChangedFile> parse_short_status(std::string_view output) {
  std::vector<ChangedFile> entries;
  for (std::string_view line : lines_of(output)) {
    if (auto entry = parse_short_status_line(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<RepositoryStatusSnapshot> repository_status_snapshot(const std::filesystem::path& directory) {
  switch (detect_kind(directory).value_or(SourceControlKind::git)) {
    case SourceControlKind::jj:
      return jujutsu_status(directory);
    case SourceControlKind::sapling:
      return sapling_status(directory);
    case SourceControlKind::git:
      break;
  }
  return git_status(directory);
}

}  // namespace ow::daemon::source_control
