// Turns a prepared session into a detached session daemon: the program runs itself again with
// the `daemon` command in a grandchild of a new session, the listener as descriptor 3, and the
// call returns once that daemon has written its registry record and answered /health as itself.
// Synchronous: it blocks the calling thread with plain sleeps and needs no runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/file_ops.hpp"
#include "core/ids/session_id.hpp"
#include "core/ids/session_record.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/process_files/registry.hpp"
#include "proc/detach.hpp"
#include "proc/sys_error.hpp"

namespace ow::daemon::daemonize {

struct DaemonizeRequest {
  std::filesystem::path sessions_dir;
  std::filesystem::path log_dir;  // absolute or relative to the working directory; passed unchanged
  std::filesystem::path project_dir;
  core::SessionId session_id;
  std::filesystem::path exe_path;
  std::vector<std::string> skills_dirs;
  std::vector<std::string> facets_dirs;
  std::vector<std::string> subagents_dirs;
  std::filesystem::path credential_file;
  std::string harness_type;
  std::optional<core::SessionId> parent_session_id;
  std::optional<std::filesystem::path> project_config_dir;
  std::optional<std::filesystem::path> global_config_dir;
  std::optional<std::string> facet;
  // Lands in argv, which every local user can read in /proc/<pid>/cmdline.
  std::optional<std::string> initiation_prompt;
  std::optional<std::filesystem::path> todo_dir;
  // The services bootstrap document of a launch made for Fenrock; the daemon removes the file.
  std::optional<std::filesystem::path> fenrock_services_bootstrap_file;
  std::set<std::string> orchestrators;
  base::UniqueFd listener;
  bool resume = false;
  bool isolated = false;
};

struct SpawnedDaemon {
  std::string session_id;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  friend bool operator==(const SpawnedDaemon&, const SpawnedDaemon&) = default;
};

struct DaemonizeError {
  struct Fcntl { proc::SysError error; };
  struct Fork { proc::SysError error; };
  struct WaitIntermediate { proc::SysError error; };
  struct IntermediateExit { proc::WaitStatus status; };
  struct RegistryTimeout {
    std::chrono::seconds budget{};
    std::string reason;
  };
  struct HealthTimeout { std::chrono::seconds limit{}; };
  struct StartupFailed { std::string message; };
  struct IdentityMismatch { std::string detail; };
  struct Registry { registry::RegistryError error; };
  struct Io { std::string message; };
  struct Nul { std::string argument; };
  std::variant<Fcntl, Fork, WaitIntermediate, IntermediateExit, RegistryTimeout, HealthTimeout, StartupFailed,
               IdentityMismatch, Registry, Io, Nul>
      value;
  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  std::string display() const;
};

// The pause before the next poll: min(round(25 * 1.5^attempt) ms, 500 ms).
std::chrono::milliseconds probe_backoff(std::uint32_t attempt);

// The daemon's arguments, argv[0] included, with `log_file` as the "--log-file" value.
std::vector<std::string> daemon_arguments(const DaemonizeRequest& request, const std::string& log_file);

// How long to wait for the registry record: 30 s, or for a resume of a legacy-only session one
// minute per started 64 MiB of its log, between one and ten minutes.
std::chrono::seconds registry_budget(const DaemonizeRequest& request);

// The first field in which the /health reply differs from the record, as the error detail.
std::optional<std::string> identity_difference(const core::SessionRecord& record, const core::HealthResponse& reply);

// The pid in the session's storage lock file when that process still holds the lock.
std::optional<pid_t> storage_lock_holder(const std::filesystem::path& lock_path);

struct ReadinessInputs {
  std::filesystem::path sessions_dir;
  core::SessionId session_id;
  std::filesystem::path credential_file;
  std::chrono::seconds budget{30};
  std::filesystem::path record_path;
};

// Waits for the record, then for /health to confirm it.
std::expected<SpawnedDaemon, DaemonizeError> wait_until_ready(const ReadinessInputs& inputs);

std::expected<SpawnedDaemon, DaemonizeError> daemonize_and_exec(DaemonizeRequest request);

}  // namespace ow::daemon::daemonize
