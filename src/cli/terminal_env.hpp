// Where the terminal interface runs, read from the environment only: the terminal's label for
// the attachment lease, and the orchestrators (tmux, zellij, duder) around the process.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ow::cli {

inline constexpr std::size_t kTerminalLabelLimit = 80;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The process environment as raw name/value pairs, in `environ` order.
EnvPairs process_environment();

// Trimmed; dropped whole when empty or holding any control character; then cut to 80 characters.
std::optional<std::string> sanitize_terminal_label(std::string_view label);

// TERM_PROGRAM [+ " " + TERM_PROGRAM_VERSION], else TERM. Pairs that are not UTF-8 are ignored.
std::optional<std::string> terminal_label_from_env_map(const EnvPairs& env);

// "tmux", "zellij", "duder" in that order joined with ","; nothing when none is detected.
std::optional<std::string> detect_orchestrators(const EnvPairs& env);

// The detected list split again, for the client context and the daemon's `--orchestrator`.
std::set<std::string> orchestrator_set(const EnvPairs& env);

}  // namespace ow::cli
