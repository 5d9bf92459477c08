// startup.json: how a session daemon's start-up is going, for the front end that waits for it
// and for the commands that must not touch a session that is coming up. Every write replaces
// the whole file atomically (mode 0600) and never creates the session directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/file_ops.hpp"
#include "base/record/decl.hpp"
#include "core/ids/session_id.hpp"
#include "daemon/process_files/registry.hpp"
#include "rt/clock.hpp"
#include "session_history/startup_wait.hpp"

namespace ow::daemon::startup_status {

using session_history::MigrationProgressPhase;

enum class StartupStatusCreator { parent_cli };
OW_RL_DECLARE(StartupStatusCreator);

// Members are left without initialisers so the variant stays default-constructible inside the
// enclosing struct; every value is built whole.
struct StartupStatus {
  struct Starting {
    std::string session_id;
    StartupStatusCreator created_by;
    friend bool operator==(const Starting&, const Starting&) = default;
  };
  struct Migrating {
    std::string session_id;
    MigrationProgressPhase phase;
    std::uint64_t records_done;
    std::optional<std::uint64_t> records_total;
    std::uint64_t sublogs_done;
    std::optional<std::uint64_t> sublogs_total;
    std::uint64_t bytes_staged;
    friend bool operator==(const Migrating&, const Migrating&) = default;
  };
  struct Ready {
    std::string session_id;
    std::uint32_t pid;
    std::uint16_t port;
    std::filesystem::path credential_file_path;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Failed {
    std::string session_id;
    std::optional<std::uint32_t> pid;
    std::string message;
    std::optional<std::filesystem::path> log_path;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // Any state this build does not know.
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Starting, Migrating, Ready, Failed, Unknown> v;
  friend bool operator==(const StartupStatus&, const StartupStatus&) = default;
};
OW_RL_DECLARE(StartupStatus);

struct StartupStatusError {
  struct WriteFile {
    std::filesystem::path path;
    base::FileError error;
  };
  struct Json {
    std::string cause;
  };
  struct ReadFile {
    std::filesystem::path path;
    base::FileError error;
  };
  struct Registry {
    registry::RegistryError error;
  };
  std::variant<WriteFile, Json, ReadFile, Registry> value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  std::string display() const;
};

template <class T>
using Result = std::expected<T, StartupStatusError>;

std::filesystem::path path_for(const std::filesystem::path& sessions_dir, const core::SessionId& id);
// A missing session directory is logged at debug level and counts as success.
Result<void> write_status(const std::filesystem::path& sessions_dir, const core::SessionId& id,
                          const StartupStatus& status);
Result<void> write_starting(const std::filesystem::path& sessions_dir, const core::SessionId& id);
Result<void> write_ready(const std::filesystem::path& sessions_dir, const core::SessionId& id, std::uint32_t pid,
                         std::uint16_t port, const std::filesystem::path& credential_file_path);
Result<void> write_failed(const std::filesystem::path& sessions_dir, const core::SessionId& id,
                          std::optional<std::uint32_t> pid, std::string message,
                          std::optional<std::filesystem::path> log_path);
// To a complete path, no tolerance for a missing directory; an encoding failure is an error
// of no particular kind (error number 0).
std::expected<void, base::FileError> write_migrating(const std::filesystem::path& path, const StartupStatus& status);
Result<StartupStatus> read(const std::filesystem::path& path);
// The age is at most the state's limit (30 s; 60 s for migrating and unknown).
bool status_is_fresh(const StartupStatus& status, std::chrono::nanoseconds age);

// What a session migration reports while it runs.
struct MigrationProgressEvent {
  struct PhaseStarted {
    MigrationProgressPhase phase;
  };
  struct PhaseFinished {
    MigrationProgressPhase phase;
  };
  struct RecordsProgress {
    std::uint64_t records_done = 0;
    std::uint64_t staged_bytes = 0;
  };
  // Bytes staged so far by one reader or copier; the count starts over for every file.
  struct StagedBytesProgress {
    std::uint64_t staged_bytes = 0;
  };
  struct SublogProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  // The legacy directory was moved aside; from here the writer's path names no live session.
  struct LegacyMovedAside {};
  struct ConvertedPublished {};
  std::variant<PhaseStarted, PhaseFinished, RecordsProgress, StagedBytesProgress, SublogProgress, LegacyMovedAside,
               ConvertedPublished>
      v;
};

// Turns migration progress into "migrating" writes at most every 250 ms (a new phase and a
// finished phase write at once), silenced for good by the first end marker. One per migration
// run, used from one thread.
class ThrottledProgressWriter {
 public:
  ThrottledProgressWriter(std::filesystem::path path, std::string session_id,
                          std::shared_ptr<rt::Clock> clock = rt::system_clock());

  void on_event(const MigrationProgressEvent& event);

  std::uint64_t bytes_staged() const { return bytes_staged_; }

 private:
  void observe_staged_bytes(std::uint64_t value);
  void write(rt::Instant now);

  std::optional<std::uint64_t> records_total_;
  std::optional<std::uint64_t> sublogs_total_;
  std::optional<std::uint64_t> last_bytes_;
  std::filesystem::path path_;
  std::string session_id_;
  std::optional<rt::Instant> last_write_;
  std::shared_ptr<rt::Clock> clock_;
  std::uint64_t records_done_ = 0;
  std::uint64_t sublogs_done_ = 0;
  std::uint64_t bytes_staged_ = 0;
  std::uint64_t bytes_base_ = 0;
  bool stopped_ = false;
  MigrationProgressPhase phase_ = MigrationProgressPhase::staging;
};

}  // namespace ow::daemon::startup_status
