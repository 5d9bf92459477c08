// The ownership probe the front end hands to the history repair: is the daemon a session's
// record.json names still running, as the same process?
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ow::cli {

// True while a process with `pid` exists and, when a token is given, has that start token;
// "could not verify process <pid> identity: <cause>" when that cannot be told.
std::expected<bool, std::string> daemon_liveness_probe(std::uint32_t pid, std::optional<std::uint64_t> start_token);

}  // namespace ow::cli
