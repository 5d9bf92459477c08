// Files of the session's `autopsies` directory: the invalid-tool-JSON diagnostic (the model's
// malformed tool input exactly as received, for debugging a provider) and the pruning that
// keeps the 50 newest autopsy files. Written only when `daemon.logging.provider_autopsy` is on;
// the caller decides that and only logs a failure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/ids/session_id.hpp"
#include "core/ids/uuid_ids.hpp"
#include "rt/task.hpp"

namespace ow::daemon::autopsy {

inline constexpr std::size_t kKeptAutopsies = 50;
inline constexpr std::string_view kAutopsiesDirName = "autopsies";

// Flat on purpose: a kind and its text.
struct AutopsyWriteError {
  enum class Kind { io, atomic_write, blocking_task };
  Kind kind = Kind::io;
  std::string detail;
  // "autopsy I/O failed: …", "autopsy atomic write failed: …", "autopsy blocking task failed: …"
  std::string display() const;
  friend bool operator==(const AutopsyWriteError&, const AutopsyWriteError&) = default;
};

// The session's directory under the sessions root, then `autopsies`.
std::filesystem::path autopsies_dir(const std::filesystem::path& sessions_root, const core::SessionId& session_id);

struct InvalidToolJson {
  std::filesystem::path sessions_root;
  core::SessionId session_id;
  core::PromptId prompt_id;
  std::uint32_t block_index = 0;
  std::string tool_use_id;
  std::string tool_name;
  std::string raw_input;
};

// "invalid_tool_json-{session}-{prompt}-{unix ms}-b{index}-{blake3(tool name):12}-
// {blake3(tool_use id):12}.json", the raw bytes unchanged, mode 0600, written atomically into a
// 0700 directory; then the directory is pruned (a pruning failure is only logged). Blocking.
std::expected<std::filesystem::path, AutopsyWriteError> write_invalid_tool_json(const InvalidToolJson& input);
// The same on the blocking pool.
rt::Task<std::expected<std::filesystem::path, AutopsyWriteError>> write_invalid_tool_json_blocking(InvalidToolJson input);

// Keeps the 50 newest of the entries named "provider_error-…", "autopsy-…" or
// "invalid_tool_json-…" and ending in ".json"; other entries are never touched. Newest by the
// number after the last "-" when it parses as a signed decimal, else by modification time.
// Only a failure to list the directory is an error; failed removals are ignored. Blocking.
std::expected<void, std::error_code> prune_old_autopsies(const std::filesystem::path& dir);

}  // namespace ow::daemon::autopsy
