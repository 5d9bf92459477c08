// Process start tokens: one incarnation of a process id, as the start time in microseconds since
// the Unix epoch. On Linux it is boot time plus the start tick from /proc/<pid>/stat, so it has
// clock-tick granularity and shifts if the wall clock is stepped. A zombie still has its token,
// but the liveness checks count it as gone: it has exited, and a parent that reaps late (or an
// init that never reaps) would otherwise keep a killed daemon "live" indefinitely.
#pragma once

#include "proc/sys_error.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace ow::proc {

struct LivenessError {
  enum class Kind { not_found, probe, unsupported };
  Kind kind = Kind::not_found;
  pid_t pid = 0;
  SysError error;  // for probe
  // "process {} does not exist or is not ours", "failed to probe process {}: {}",
  // "process start time lookup is not implemented on this platform"
  std::string display() const;
};

std::expected<std::uint64_t, LivenessError> process_start_token(pid_t pid);

// True when a process with this id runs (exists and is not a zombie) and, when a token is
// given, has that start token. Without a start-time lookup (unsupported) it falls back to
// probe_process_exists.
std::expected<bool, LivenessError> is_alive_and_matches(pid_t pid, std::optional<std::uint64_t> expected_token);

// Signal 0: true when delivered to a process that has not exited, false for ESRCH or a zombie,
// probe for any other error (EPERM: the process exists but is not ours); not_found for a pid
// of 0 or below, without any call (-1 and 0 would address many processes).
std::expected<bool, LivenessError> probe_process_exists(pid_t pid);

// Parses the text of /proc/<pid>/stat and returns field 22 (start time in clock ticks since boot).
// The command name may hold spaces and parentheses, so fields are counted after the last ')'.
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat);
// Field 3, the state letter ('R', 'S', 'Z', ...), counted the same way.
std::optional<char> parse_stat_state(std::string_view stat);
// 'Z' (zombie) and 'X' (dead): the process has exited and only waits to be reaped.
bool stat_state_has_exited(char state);

}  // namespace ow::proc
