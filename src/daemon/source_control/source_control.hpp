// Which version-control system manages a directory (Git, Jujutsu or Sapling), what its
// programs say about it, and the short identity the interface shows. Every probe is a
// read-only query with a deadline; a missing program, a failing, slow or oversized command and
// unreadable output all give an absent value, never an error.
//
// Everything here blocks (file-system tests, child processes, sleeps between polls): call it on
// the blocking pool, never on a runtime worker. Calls share no state.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/state_snapshot.hpp"
#include "core/wire/state_entries.hpp"

namespace ow::daemon::source_control {

using core::SourceControlKind;
using core::SourceControlSnapshot;

// Each marker is searched up to the file-system root on its own (links followed) and the kinds
// rank by marker, not by nearness: ".jj", then ".sl" or ".git/sl", then ".git".
std::optional<SourceControlKind> detect_kind(const std::filesystem::path& directory);

// How long a command may run and how much it may print before it counts as failed.
struct CommandLimits {
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds poll_interval{10};
  std::size_t max_stdout = 65536;
  std::size_t max_stderr = 16384;
  // The output as the child wrote it, UTF-8 or not (its caller takes paths out of it).
  bool raw_bytes = false;
};

// The command's standard output (UTF-8, line ends as LF) when it exits with success within the
// limits; absent otherwise. No shell; standard input is /dev/null; "git" runs with
// GIT_OPTIONAL_LOCKS=0. Both pipes are read while the child runs, so a chatty child cannot
// stall on a full pipe; one byte past a limit kills it. A child past the deadline is killed
// with its process group and reaped.
std::optional<std::string> run_source_control_command(const std::filesystem::path& directory, std::string_view program,
                                                      const std::vector<std::string>& args);
std::optional<std::string> run_source_control_command(const std::filesystem::path& directory, std::string_view program,
                                                      const std::vector<std::string>& args, const CommandLimits& limits);

// Several commands of one program at once, each as run_source_control_command runs it alone
// (its own deadline and limits); the results in the order of `commands`. For probes whose
// commands do not depend on each other's output: one round of process start-ups instead of one
// per command.
std::vector<std::optional<std::string>> run_source_control_commands(const std::filesystem::path& directory,
                                                                    std::string_view program,
                                                                    const std::vector<std::vector<std::string>>& commands,
                                                                    const CommandLimits& limits = {});

// The first line (split at LF, a trailing CR dropped) that is not blank, trimmed.
std::optional<std::string> first_nonempty_line(const std::optional<std::string>& text);

// The short name of the branch HEAD names, from the repository found upward from `directory`.
// Absent for a detached or unborn HEAD, no repository, or a name that is not UTF-8.
std::optional<std::string> git_branch_name(const std::filesystem::path& directory);

// A new session's title before one is inferred: the Git branch of the project, else the last one
// or two components of its path ("work/app" for /home/dev/work/app), else the product name.
// Blocking (opens the repository).
std::string default_session_title(const std::filesystem::path& project_directory);

struct ChangedFile {
  std::string status;   // the status letters, trimmed
  std::string path;     // relative to the repository root
  friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
};

// Entries of `git status --porcelain=v1 -z`; a rename's or copy's original path is consumed
// with its entry.
std::vector<ChangedFile> parse_porcelain_z(std::string_view output);
// The active bookmark named on one line of `sl bookmark` output, if the line marks one.
std::optional<std::string> parse_sapling_active_bookmark(std::string_view line);

// Jujutsu, then Sapling, then Git; absent when no flow finds a label (a detached HEAD, an
// unborn branch or no repository among them).
std::optional<SourceControlSnapshot> current_snapshot(const std::filesystem::path& directory);
std::optional<SourceControlSnapshot> current_snapshot(const std::filesystem::path& directory,
                                                      const CommandLimits& limits);

}  // namespace ow::daemon::source_control
