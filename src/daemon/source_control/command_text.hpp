// Inside the module only: the version-control commands that more than one probe runs, and the
// helpers that read their output. Every command is a program and its arguments, no shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::source_control::detail {

inline const std::vector<std::string> kJjBookmarks = {
    "log", "-r", "@", "--no-graph", "--ignore-working-copy", "-T", "local_bookmarks().map(|b| b.name()).join(\" \")"};
inline const std::vector<std::string> kJjChange = {"log", "-r", "@", "--no-graph", "--ignore-working-copy", "-T",
                                                   "change_id.shortest(8)"};
inline const std::vector<std::string> kSlBookmarks = {"bookmark"};
inline const std::vector<std::string> kSlCommit = {"log", "-r", ".", "-T", "{node|short}"};
inline const std::vector<std::string> kGitStatus = {"status", "--porcelain=v1", "-z"};

// Pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);
// `text` split at every LF (a text without one is one line; a trailing LF gives an empty last line).
std::vector<std::string_view> lines_of(std::string_view text);
// The first line of `sl bookmark` output that marks the active bookmark, that bookmark.
std::optional<std::string> first_active_bookmark(std::string_view bookmarks_output);

inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace ow::daemon::source_control::detail
