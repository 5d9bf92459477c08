// The Copilot CLI runtime: the pinned CLI builds this program knows, the cache below the runtime
// root that holds their verified installs, and the manager that resolves one executable per
// process (cached and verified first, else downloaded against the pinned digest), test-runs it
// and keeps its pin locked so that no other process cleans it away while it is in use.
#pragma once

#include "copilot/error.hpp"
#include "rt/once_cell.hpp"
#include "rt/semaphore.hpp"
#include "rt/task.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ow::copilot {

struct Pin {
  std::string id;          // name of the pin's directory and its label in failure reports
  std::string target;      // platform label of the build
  std::string archive;     // file name of the release archive (gzip tar)
  std::string sha256;      // lowercase hex digest of the archive; empty: nothing is downloaded
  std::string executable;  // name of the CLI entry in the archive and of the installed file
};

// The built-in pins of this build, in preference order: one row for the build's own platform,
// whose digest is the `copilot_pin_sha256` build setting.
std::vector<Pin> builtin_pins();
// The release origin setting joined with the pinned release's path; empty when no origin is set.
std::string default_base_url();

struct ProbeOutcome {
  enum class Kind { success, exited, signaled, timed_out, spawn_failed };
  Kind kind = Kind::success;
  int exit_code = 0;     // exited
  int error_number = 0;  // spawn_failed: errno, 0 when `error_text` alone says it
  std::string error_text;
};
using ProbeFn = std::function<ProbeOutcome(const std::filesystem::path&)>;

// Runs `executable --help` with COPILOT_HOME set to a fresh temporary directory (removed
// afterwards) and the standard streams on /dev/null; killed after `limit`. Blocks the caller:
// for the blocking pool only.
ProbeOutcome process_probe(const std::filesystem::path& executable,
                           std::chrono::milliseconds limit = std::chrono::seconds(15));
void record_probe(const Pin& pin, const ProbeOutcome& outcome, FailureList& failures,
                  std::optional<std::string>& timed_out);

// A shared flock on `pin_dir/.lock`, one open file per pin and process however many handles
// exist; released when the last handle goes.
class PinLockHandle {
 public:
  struct Slot;
  explicit PinLockHandle(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  PinLockHandle(PinLockHandle&&) noexcept = default;
  PinLockHandle& operator=(PinLockHandle&&) noexcept;
  PinLockHandle(const PinLockHandle&) = delete;
  PinLockHandle& operator=(const PinLockHandle&) = delete;
  ~PinLockHandle();

 private:
  void release();
  std::shared_ptr<Slot> slot_;
};
// Creates the directory and waits while another process holds the pin exclusively.
std::expected<PinLockHandle, RuntimeError> acquire_pin_lock(const std::filesystem::path& pin_dir);
// How many handles this process holds on the pin (0 when none), for tests and diagnostics.
std::size_t pin_lock_handles(const std::filesystem::path& pin_dir);

std::filesystem::path pins_dir(const std::filesystem::path& root);
// Removes pin directories that no built-in row names, that are not `keep` and that no process
// holds; symbolic links and plain files under pins/ are never touched.
std::expected<void, RuntimeError> cleanup_stale_pins(const std::filesystem::path& root,
                                                     const std::filesystem::path& keep);

// The installed executable matches the digest its manifest records.
std::expected<void, RuntimeError> verify_cached(const std::filesystem::path& pin_dir);
std::expected<std::string, RuntimeError> sha256_file(const std::filesystem::path& path);
// The bytes of the first regular entry named exactly `entry` in a gzip tar archive.
std::expected<std::string, RuntimeError> extract_entry(const std::filesystem::path& archive,
                                                       const std::string& entry);
// The executable (mode 0755) first, then the manifest naming its digest.
std::expected<void, RuntimeError> install_extracted(const std::filesystem::path& pin_dir,
                                                    const std::string& executable, std::string_view bytes);

struct ResolvedPaths {
  std::filesystem::path pin_dir;
  std::filesystem::path executable;
};

class RuntimeManager {
 public:
  static constexpr std::chrono::seconds kConnectTimeout{10};
  static constexpr std::chrono::seconds kRequestTimeout{60};
  static constexpr std::chrono::seconds kDownloadTimeout{120};

  // The built-in pins under `root`, downloaded from default_base_url(), probed by process_probe.
  explicit RuntimeManager(std::filesystem::path root);
  RuntimeManager(std::filesystem::path root, std::string base_url);
  // Does no input or output.
  RuntimeManager(std::filesystem::path root, std::vector<Pin> pins, std::string base_url, ProbeFn probe);
  // When resolved, removes stale pins before the chosen pin's lock goes.
  ~RuntimeManager();
  RuntimeManager(const RuntimeManager&) = delete;
  RuntimeManager& operator=(const RuntimeManager&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::string& base_url() const { return base_url_; }
  std::vector<Pin> host_ordered_candidates() const;
  // The directory of the first-listed pin, whichever pin was chosen.
  std::filesystem::path pin_dir() const;

  rt::Task<std::expected<ResolvedPaths, RuntimeError>> resolve();
  rt::Task<void> run_cleanup();

 private:
  struct Resolved {
    ResolvedPaths paths;
    std::shared_ptr<PinLockHandle> lock;
  };
  struct Attempt {
    FailureList failures;
    std::optional<std::string> timed_out;
  };
  rt::Task<std::expected<Resolved, RuntimeError>> initialise();
  rt::Task<std::expected<void, RuntimeError>> install_pin(Pin pin, std::filesystem::path dir);
  rt::Task<std::expected<std::optional<Resolved>, RuntimeError>> probe_and_choose(
      Pin pin, std::filesystem::path dir, std::shared_ptr<PinLockHandle> lock, Attempt* attempt);

  rt::OnceCell<Resolved> resolved_;
  rt::Semaphore init_permit_{1};
  std::filesystem::path root_;
  std::vector<Pin> pins_;
  std::string base_url_;
  ProbeFn probe_;
};

// The runtime root of the process's shared manager: the cache root joined with "copilot-runtime",
// or ".cache/ostrawind/copilot-runtime" when no cache root resolves.
std::filesystem::path default_runtime_root();

}  // namespace ow::copilot
