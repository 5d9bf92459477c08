// What a shell command can read beyond the words it hands its programs: program text (an
// interpreter's code, a script, `eval`, a sed or awk program, a git alias run by the shell,
// `curl file:`, `$(<FILE)`) opens files by names the line may spell in pieces, and git prints
// files out of its history without naming them. The secret and fence checks use these to ask
// about, or refuse, what their word-by-word analysis cannot see.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/permissions/shell_operands.hpp"

namespace ow::daemon::protections {

// The names to look for in program text: each path's last component, or for a pattern its
// longest literal run of four or more characters, lower-cased.
std::vector<std::string> mention_tokens(const std::vector<std::string>& paths);

// Whether the line runs program text at all (reads the disk for scripts named by a path).
bool line_runs_program_text(std::string_view line, const permissions::ShellOperandContext& context);

// When the line runs program text and that text, the line itself or a file it names (a script,
// up to 1 MiB) mentions one of `tokens` as a name of its own (quotes, backslashes, `+` and blanks
// dropped, so that "va"+"ult.txt" still reads vault.txt): that token. Reads the named files.
std::optional<std::string> program_text_mention(std::string_view line, const permissions::ShellOperandContext& context,
                                                const std::vector<std::string>& tokens);

// A git command that prints file contents out of the repository's history or index.
struct GitHistoryRead {
  std::string directory;             // where git runs (`-C` applied): its repository is the one read
  bool whole_range = false;          // every path its revisions hold, as far as its pathspecs let
  std::vector<std::string> named;    // REV:PATH paths
  bool unknown_objects = false;      // objects named by id, or read from its input
  std::vector<std::string> include;  // pathspecs
  std::vector<std::string> exclude;  // `:!x`, `:^x`, `:(exclude)x`
};

std::vector<GitHistoryRead> git_history_reads(std::string_view line, const permissions::ShellOperandContext& context);

// The first of `paths` (relative to `project`) the read can print, from the repository that
// holds the directory git runs in (found on disk; none: nothing is read).
std::optional<std::string> git_history_exposes(const GitHistoryRead& read, std::string_view project,
                                               const std::vector<std::string>& paths);

}  // namespace ow::daemon::protections
