// Removing persisted shell environments from stored sessions when a daemon starts: a session's
// `env.json`, the environment section its shell stdout logs end with, and the `env_update`
// records of its history. It runs once, right after the daemon owns its own session, over its
// own session and every session no other daemon owns, in both trees of the store. Nothing here
// can fail the start-up: every problem is logged once and the work goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/ids/session_id.hpp"
#include <memory>

#include "core/state/secret_scrub.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::session_env_cleanup {

struct EnvArtifactCleanupSummary {
  std::uint64_t env_json_removed = 0;
  std::uint64_t stdout_logs_scrubbed = 0;
  std::uint64_t history_env_updates_removed = 0;
  EnvArtifactCleanupSummary& operator+=(const EnvArtifactCleanupSummary& other);
  bool any() const { return env_json_removed || stdout_logs_scrubbed || history_env_updates_removed; }
  friend bool operator==(const EnvArtifactCleanupSummary&, const EnvArtifactCleanupSummary&) = default;
};

// Every stored session's artifacts but those of sessions another daemon serves (the live set
// from the registry under `sessions_dir`) or holds the storage lock of. Blocking; logs the
// summary when anything was cleaned.
// A rewritten v1 history is projected again with `inventory` screening its public view.
EnvArtifactCleanupSummary cleanup_existing_session_env_artifacts(const std::filesystem::path& sessions_dir,
                                                                 const session_history::SessionStoreRoots& roots,
                                                                 const core::SessionId& own,
                                                                 std::shared_ptr<const core::CredentialInventory> inventory);

// One session directory: nothing unless it has an `env.json`, which goes first.
EnvArtifactCleanupSummary cleanup_one_session_env_artifacts(
    const std::filesystem::path& session_dir, const std::shared_ptr<const core::CredentialInventory>& inventory);
// `shell/*.stdout` cut at the first environment marker; how many were rewritten.
std::uint64_t scrub_shell_stdout_logs(const std::filesystem::path& session_dir);
// The history without its `env_update` records; how many were removed.
std::uint64_t scrub_history_env_updates(const std::filesystem::path& session_dir,
                                        const std::shared_ptr<const core::CredentialInventory>& inventory);

}  // namespace ow::daemon::session_env_cleanup
