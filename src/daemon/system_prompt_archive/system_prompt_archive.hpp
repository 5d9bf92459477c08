// The system prompt archive: with `daemon.logging.persist_system_prompts` on, each provider
// attempt hands its composed system prompt here, and every distinct prompt of an agent becomes
// one file in the session directory's `system-prompts/`, numbered in the order written across
// the main session and its sub-agents. An archive failure is logged and never fails an attempt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/session_id.hpp"
#include "rt/task.hpp"

namespace ow::daemon::system_prompt_archive {

inline constexpr std::string_view kArchiveDirName = "system-prompts";

// xxh64 with seed 0 of the prompt's bytes.
std::uint64_t prompt_xxh64(std::string_view prompt);
// The hash as exactly 16 lower-case hexadecimal digits, zero-padded.
std::string format_prompt_hash(std::uint64_t hash);
std::string prompt_hash(std::string_view prompt);

class SystemPromptArchive {
 public:
  // The archive of `session_dir` shared by everything in this process that archives for that
  // directory (the main session and its sub-agents), created on first use; an existing one takes
  // the given enabled flag. May wait for a write of that archive in progress: call it off the
  // runtime's workers.
  static std::shared_ptr<SystemPromptArchive> for_session(const std::filesystem::path& session_dir, bool enabled);

  // Archives `prompt` (whose prompt_xxh64 is `hash`) for the agent `agent_key` (absent: the main
  // session; else the sub-agent's label made one file name component, every character but ASCII
  // letters, digits and '-' replaced by '_', as jobs::sanitize_path_component does) unless that agent's last archived prompt has the same
  // hash. Blocks on the file system; every failure is logged, and a failed write is retried at
  // the agent's next prompt.
  void write(const std::optional<std::string>& agent_key, std::uint64_t hash, std::string_view prompt);

  // What a provider attempt awaits: on the blocking pool, the session's directory under
  // `sessions_dir` is resolved, its archive found (enabled) and `write` run. Never fails: a
  // failure of the blocking task itself is logged too. When this process's archive of the
  // session has already archived `hash` for the agent (the attempt's usual case), the task is
  // done at once, without the hop to the blocking pool: `write` would do nothing. `prompt` is
  // copied when it is needed, before this returns.
  static rt::Task<void> record(const std::filesystem::path& sessions_dir, const core::SessionId& session_id,
                               std::optional<std::string> agent_key, std::uint64_t hash, std::string_view prompt);

  explicit SystemPromptArchive(std::filesystem::path session_dir) : session_dir_(std::move(session_dir)) {}
  const std::filesystem::path& session_dir() const { return session_dir_; }

 private:
  // Whether `write` would return at once for this agent and hash: enabled, and the agent's
  // last archived prompt has this hash. False while a write holds the lock, so that a runtime
  // worker never waits on the file system.
  bool already_archived(const std::optional<std::string>& agent_key, std::uint64_t hash);

  const std::filesystem::path session_dir_;
  std::mutex mutex_;
  bool enabled_ = false;
  // Unknown until the first write scans the directory.
  std::optional<std::uint64_t> next_sequence_;
  std::map<std::optional<std::string>, std::uint64_t> last_hash_;
};

}  // namespace ow::daemon::system_prompt_archive
